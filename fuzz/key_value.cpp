// Fuzzes the key/value settings reader: lines of "key=value" become key/value entries
// that are prioritised, sorted and converted under the profile budget.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/foundation/option_list.hpp"

using namespace quor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    OptionList::KeyValueList kvl;
    SplitLinesType in(text, 0);
    // Stops at 1,000 entries, which bounds the work for one input; lines beyond that are ignored.
    while (in(true) && kvl.size() < 1000)
    {
        const std::string_view line = in.line_ref();
        // Only the first '=' splits the line: "a=b=c" gives key "a" and value "b=c", and "=x"
        // gives an empty key.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            kvl.emplace_back(new OptionList::KeyValue(std::string(line), std::string()));
        else
            kvl.emplace_back(
                new OptionList::KeyValue(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))));
    }
    kvl.preprocess();
    OptionList::Limits lim = OptionList::profile_limits();
    OptionList list;
    try
    {
        // Only option_error counts as a refusal; any other exception escapes and ends the run as a
        // finding.
        list.parse_from_key_value_list(kvl, &lim);
    }
    catch (const option_error&)
    {}
    // Also reached after a refused parse, so indexing and rendering must cope with whatever the
    // list then holds.
    list.update_map();
    (void)list.render(Option::RENDER_INDEX | Option::RENDER_BRACKETS);
    return 0;
}
