// Fuzzes the reading of a server-pushed option list and its accumulation: any input ends
// in a list or an option_error, never in a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/foundation/pushed_options.hpp"

using namespace quor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    PushOptionsBase::Ptr base(new PushOptionsBase());
    base->multi_options.push_back(Option{"route", "10.0.0.0", "255.0.0.0"});
    base->merge_options.push_back(Option{"redirect-dns"});
    OptionListContinuation olc(base);
    PushedOptionsFilter filt(true);
    // Feed the input as up to three pushes split at NUL bytes, as continued messages arrive.
    std::size_t start = 0;
    for (int part = 0; part < 3 && start <= text.size(); ++part)
    {
        std::size_t end = text.find('\0', start);
        if (end == std::string_view::npos)
            end = text.size();
        OptionList::Limits lim("server-pushed options data too large", 65536, 512, 16, 0, 256);
        try
        {
            const OptionList pushed = OptionList::parse_from_csv_static(text.substr(start, end - start), &lim);
            olc.add(pushed, &filt);
        }
        catch (const option_error&)
        {}
        catch (const OptionListContinuation::olc_complete&)
        {}
        start = end + 1;
    }
    (void)render_options_sanitized(olc, 14);
    return 0;
}
