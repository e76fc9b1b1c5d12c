// Feeds text into a message digest and renders the result, as HTTP Digest proxy
// authentication needs. The digest itself comes from the crypto layer, which sits above
// this library: it implements HashString::Digest (or adapts its own digest instances to
// it), so this file depends on no crypto library.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/foundation/buffer.hpp"
#include "core/foundation/hexstr.hpp"

namespace quor {

class HashString
{
  public:
    // The least a digest must offer: the same three operations as the crypto layer's
    // digest instances.
    class Digest
    {
      public:
        virtual ~Digest() = default;
        virtual void update(const unsigned char* data, std::size_t size) = 0;
        // Writes size() bytes to out and returns their number.
        virtual std::size_t final(unsigned char* out) = 0;
        virtual std::size_t size() const = 0;
    };

    explicit HashString(std::unique_ptr<Digest> digest) : digest_(std::move(digest)) {}

    void update(std::string_view text)
    {
        digest_->update(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    void update(char c)
    {
        const auto byte = static_cast<unsigned char>(c);
        digest_->update(&byte, 1);
    }

    BufferPtr final()
    {
        BufferPtr out(new BufferAllocated(digest_->size(), BufferAllocated::SIZE_IS_CAPACITY));
        digest_->final(out->data());
        return out;
    }

    std::string final_hex()
    {
        const BufferPtr digest = final();
        return render_hex(digest->c_data(), digest->size());
    }

  private:
    std::unique_ptr<Digest> digest_;
};

} // namespace quor
