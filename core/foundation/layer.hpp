// The tunnel layer of a tunnel configuration.
#pragma once

namespace quor {

class Layer
{
  public:
    enum Type : int
    {
        UNDEF_LAYER = 0,
        OSI_LAYER_2 = 2,
        OSI_LAYER_3 = 3,
    };

    constexpr Layer() noexcept = default;
    constexpr explicit Layer(Type type) noexcept : type_(type) {}

    // 0, 2 or 3; anything else raises Exception "Layer: unrecognized layer value".
    static Layer from_value(int value);

    // Both raise Exception "Layer: unrecognized layer type" for a stored type outside
    // the three.
    int value() const;
    const char* str() const;

    constexpr Type operator()() const noexcept { return type_; }
    constexpr bool operator==(const Layer&) const noexcept = default;

  private:
    Type type_ = UNDEF_LAYER;
};

} // namespace quor
