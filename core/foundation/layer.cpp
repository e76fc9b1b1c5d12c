// The tunnel layer value.
#include "core/foundation/layer.hpp"

#include "core/foundation/exception.hpp"

namespace quor {

// A switch rather than a cast, so that an integer outside the enumerators, such as 1, cannot
// become a Layer here.
Layer Layer::from_value(int value)
{
    switch (value)
    {
    case 0: return Layer(UNDEF_LAYER);
    case 2: return Layer(OSI_LAYER_2);
    case 3: return Layer(OSI_LAYER_3);
    default: throw Exception("Layer: unrecognized layer value");
    }
}

int Layer::value() const
{
    switch (type_)
    {
    case UNDEF_LAYER: return 0;
    case OSI_LAYER_2: return 2;
    case OSI_LAYER_3: return 3;
    }
    // Reached only when type_ holds none of the enumerators, which a caller can cause by casting
    // an integer to Type for the public constructor.
    throw Exception("Layer: unrecognized layer type");
}

const char* Layer::str() const
{
    switch (type_)
    {
    case UNDEF_LAYER: return "UNDEF_LAYER";
    case OSI_LAYER_2: return "OSI_LAYER_2";
    case OSI_LAYER_3: return "OSI_LAYER_3";
    }
    throw Exception("Layer: unrecognized layer type");
}

} // namespace quor
