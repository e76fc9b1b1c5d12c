// Fuzzes the reading of a server-pushed option list and its accumulation. Any input ends
// in a list or an option_error, and:
//   - under route-nopull no pushed routing option reaches the list (the client's own
//     routes, which come first, stay);
//   - the sanitized rendering never shows an auth-token's argument;
//   - the accumulation completes exactly after the first part that is not marked
//     "push-continuation 2", and refuses any part after that.
//   byte 0: bit 0 route-nopull
//   the rest: up to four pushes, separated by NUL bytes
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/foundation/pushed_options.hpp"

using namespace quor;

namespace {

// Whether a push of these options asks for more parts to follow.
bool continues(const OptionList& pushed)
{
    const Option* cont = pushed.get_ptr("push-continuation");
    return cont && cont->size() >= 2 && cont->ref(1) == "2";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const bool route_nopull = data[0] & 1;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    PushOptionsBase::Ptr base(new PushOptionsBase());
    base->multi_options.push_back(Option{"route", "10.0.0.0", "255.0.0.0"});
    base->merge_options.push_back(Option{"redirect-dns"});
    const std::size_t own = base->multi_options.size();
    OptionListContinuation olc(base);
    PushedOptionsFilter filt(route_nopull);
    bool expect_complete = false;
    bool tracking = true;
    std::size_t start = 0;
    for (int part = 0; part < 4 && start <= text.size(); ++part)
    {
        std::size_t end = text.find('\0', start);
        if (end == std::string_view::npos)
            end = text.size();
        OptionList::Limits lim("server-pushed options data too large", 65536, 512, 16, 0, 256);
        OptionList pushed;
        bool parsed = true;
        try
        {
            pushed = OptionList::parse_from_csv_static(text.substr(start, end - start), &lim);
        }
        catch (const option_error&)
        {
            parsed = false;
        }
        start = end + 1;
        if (!parsed)
            continue;
        bool refused = false;
        try
        {
            olc.add(pushed, &filt);
        }
        catch (const OptionListContinuation::olc_complete&)
        {
            refused = true;
        }
        catch (const option_error&)
        {
            tracking = false; // the state after a failed add is not predicted here
        }
        if (!tracking)
            continue;
        if (refused != expect_complete)
            __builtin_trap();
        if (!refused)
            expect_complete = !continues(pushed);
        if (olc.complete() != expect_complete)
            __builtin_trap();
    }

    if (route_nopull)
        for (std::size_t i = own; i < olc.size(); ++i)
            if (!olc[i].empty() && PushedOptionsFilter::is_route_option(olc[i].ref(0)))
                __builtin_trap();

    const std::string rendered = render_options_sanitized(olc, 14);
    for (std::size_t i = 0; i < olc.size(); ++i)
    {
        if (!olc[i].empty() && olc[i].ref(0) == "auth-token")
        {
            // The token's line is its index and a fixed mask, nothing of the token.
            const std::string masked = std::to_string(i) + " [auth-token] ...\n";
            const std::size_t at = rendered.find("\n" + masked);
            if (!(i == 0 ? rendered.compare(0, masked.size(), masked) == 0 : at != std::string::npos))
                __builtin_trap();
            OptionList alone;
            alone.push_back(olc[i]);
            if (render_options_sanitized(alone, 14) != "0 [auth-token] ...\n")
                __builtin_trap();
        }
    }
    return 0;
}
