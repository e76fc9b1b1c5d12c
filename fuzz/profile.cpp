// Fuzzes the profile reader, meta options, the scramble directive and the option getters
// under the profile budget: any input ends in a list or an option_error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/foundation/option_list.hpp"
#include "core/foundation/scramble_directive.hpp"

using namespace quor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    OptionList::Limits lim = OptionList::profile_limits();
    OptionList list;
    try
    {
        list.parse_from_config(text, &lim);
        list.parse_meta_from_config(text, "OVPN_ACCESS_SERVER", &lim);
    }
    catch (const option_error&)
    {}
    list.update_map();
    try
    {
        read_scramble_directive(list);
    }
    catch (const option_error&)
    {}
    for (const Option& o : list)
    {
        try
        {
            o.get_num<std::int32_t>(1, 0, -100, 100);
        }
        catch (const option_error&)
        {}
        try
        {
            (void)o.get_optional(1, 256);
            (void)o.escape(true);
        }
        catch (const option_error&)
        {}
        // What escape writes must read back to the same words (block contents hold line
        // feeds and are never written on one line).
        bool one_line = true;
        for (const auto& w : o.words())
            one_line = one_line && w.find('\n') == std::string::npos;
        if (one_line && OptionList::parse_option_from_line(o.escape(false), nullptr).words() != o.words())
            __builtin_trap();
    }
    try
    {
        (void)list.cat("ca");
    }
    catch (const option_error&)
    {}
    (void)list.render_unused_options();
    (void)render_options_sanitized(list, 14);
    return 0;
}
