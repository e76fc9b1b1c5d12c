// Reading credentials from a profile option.

#include "core/foundation/user_pass.hpp"

#include "core/foundation/file.hpp"
#include "core/foundation/split.hpp"

namespace quor::UserPass {

bool parse(const OptionList& options, std::string_view name, unsigned int flags, std::vector<std::string>* lines)
{
    const std::string title(name);
    const Option* opt = options.get_ptr(name);
    if (!opt)
    {
        if (flags & CREDS_REQUIRED)
            throw creds_error(title + " : credentials option missing");
        return false;
    }
    // Size counts the directive itself, so 1 means no argument: lines stays untouched. When
    // required, the next test throws.
    if (opt->size() == 1 && !(flags & CREDS_REQUIRED))
        return true;
    if (opt->size() != 2)
        throw creds_error(title + " : credentials option incorrectly specified");

    std::string text = opt->get(1, Option::ALLOW_MULTILINE | MAX_LINE);
    // Text with a line feed is taken as inline credentials, never as a path.
    if ((flags & CREDS_TRY_FILE) && text.find('\n') == std::string::npos)
        text = read_text_utf8(text);

    SplitLinesType split(text, MAX_LINE);
    // n is tested before split(), so a third line is never read or length-checked.
    for (int n = 0; n < 2 && split(); ++n)
    {
        // An overlong second line throws after the first was already appended to lines.
        if (split.line_overflow())
            throw creds_error(title + " : credentials line too long");
        if (lines)
            lines->emplace_back(split.line_ref());
    }
    return true;
}

} // namespace quor::UserPass
