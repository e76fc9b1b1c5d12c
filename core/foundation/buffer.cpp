// Status names of buffer range errors.
#include "core/foundation/buffer.hpp"

namespace quor {

// Maps a status to the fixed name that BufferException shows alone or puts before its detail text.
// It returns string literals, so nothing is allocated or freed, and an int outside the enum yields
// the default name. A new status needs a case here.
const char* BufferException::status_string(int status) noexcept
{
    switch (status)
    {
    case buffer_full: return "buffer_full";
    case buffer_headroom: return "buffer_headroom";
    case buffer_underflow: return "buffer_underflow";
    case buffer_overflow: return "buffer_overflow";
    case buffer_offset: return "buffer_offset";
    case buffer_index: return "buffer_index";
    case buffer_const_index: return "buffer_const_index";
    case buffer_push_front_headroom: return "buffer_push_front_headroom";
    case buffer_no_reset_impl: return "buffer_no_reset_impl";
    case buffer_pop_back: return "buffer_pop_back";
    case buffer_set_size: return "buffer_set_size";
    case buffer_range: return "buffer_range";
    default: return "buffer_???";
    }
}

} // namespace quor
