// Checked getters, validation, number reading and renderings of one option.

#include "core/foundation/option.hpp"

#include <array>
#include <cstring>
#include <sstream>

#include "core/foundation/hexstr.hpp"
#include "core/foundation/unicode.hpp"

namespace quor {

namespace {

// Reads the words of one option through checks, turns them into numbers and renders them for logs
// or for a profile. The getters pass through validate_arg and validate, which apply one length
// word for both size and line breaks, and failures surface as option_error with the option named
// by err_ref. parse_number returns a wrapped value with fit flags, from which the header's
// range-checked get_num decides. render hides the arguments of the directives that
// is_secret_directive lists, whereas escape writes every word in full.
bool has_crlf(std::string_view s)
{
    return s.find_first_of("\r\n") != std::string_view::npos;
}

} // namespace

// The match is exact and case-sensitive. The array size has to follow the list: a count larger
// than the number of names would leave empty entries that match an empty directive.
bool is_secret_directive(std::string_view directive)
{
    // Directives whose arguments or inline blocks carry passwords, private keys, static
    // keys or session tokens.
    static constexpr std::array<std::string_view, 13> secret = {"auth-user-pass",
                                                                "http-proxy-user-pass",
                                                                "key",
                                                                "pkcs12",
                                                                "secret",
                                                                "static-key",
                                                                "tls-auth",
                                                                "tls-crypt",
                                                                "tls-crypt-v2",
                                                                "relay-tls-auth",
                                                                "auth-token",
                                                                "auth-token-user",
                                                                "private-key-password"};
    for (const auto s : secret)
        if (s == directive)
            return true;
    return false;
}

// The count includes the directive itself, so min_args(2) asks for one argument after the name.
void Option::min_args(std::size_t n) const
{
    if (size() < n)
    {
        std::ostringstream os;
        os << err_ref() << " must have at least " << n << " arguments";
        throw option_error(os.str());
    }
}

void Option::exact_args(std::size_t n) const
{
    if (size() != n)
    {
        std::ostringstream os;
        os << err_ref() << " must have exactly " << n << " arguments";
        throw option_error(os.str());
    }
}

void Option::validate_arg(std::size_t idx, std::size_t max) const
{
    // A missing word passes, since presence is for min_args to check. A max of 0 skips the
    // line-break test along with the length test.
    if (max == 0 || idx >= size())
        return;
    switch (validate(data_[idx], max))
    {
    case STATUS_GOOD: return;
    case STATUS_MULTILINE: throw option_error(err_ref() + " is multiline");
    case STATUS_LENGTH: throw option_error(err_ref() + " is too long");
    }
    throw option_error(err_ref() + " is unknown");
}

const std::string& Option::get(std::size_t idx, std::size_t max) const
{
    // Reading index 1 needs two words. This must come before data_[idx], because validate_arg lets
    // a missing index through.
    min_args(idx + 1);
    validate_arg(idx, max);
    return data_[idx];
}

std::string Option::get_optional(std::size_t idx, std::size_t max) const
{
    // Only absence gives the empty string; a word that is present but too long or multiline still
    // throws.
    validate_arg(idx, max);
    return idx < size() ? data_[idx] : std::string();
}

std::string Option::get_default(std::size_t idx, std::size_t max, const std::string& dflt) const
{
    // The word is validated but dflt is not, so a default may break the limit given in max.
    validate_arg(idx, max);
    return idx < size() ? data_[idx] : dflt;
}

Option::Number Option::parse_number(std::size_t idx, bool is_signed) const
{
    const std::string& w = get(idx, 64);
    const auto fail = [&](const char* what) {
        std::ostringstream os;
        os << err_ref() << '[' << idx << "] " << what;
        throw option_error(os.str());
    };
    Number n;
    // The cut-off also keeps the 64-bit value from overflowing on a long digit string:
    // "4294967297" leaves wrapped at 1 but magnitude above 0xFFFFFFFF, so neither fit flag holds.
    std::uint64_t magnitude = 0; // stops growing past 2^32, enough for the range tests
    const auto accumulate = [&](unsigned base, unsigned digit) {
        n.wrapped = n.wrapped * base + digit;
        if (magnitude <= 0xFFFFFFFFull)
            magnitude = magnitude * base + digit;
    };
    // Only a lower-case "0x" selects hexadecimal, and no sign may precede it: "0X10" and "-0x10"
    // take the decimal branch and fail at the letter.
    if (w.size() >= 2 && w[0] == '0' && w[1] == 'x')
    {
        if (w.size() == 2)
            fail("expecting a hex number");
        for (std::size_t i = 2; i < w.size(); ++i)
        {
            const int d = parse_hex_char(w[i]);
            if (d < 0)
                fail("expecting a hex number");
            accumulate(16, static_cast<unsigned>(d));
        }
    }
    else
    {
        std::size_t i = 0;
        // For an unsigned read the '-' is left in place and the digit test below rejects it.
        if (is_signed && !w.empty() && w[0] == '-')
        {
            n.negative = true;
            i = 1;
        }
        else if (w.empty())
        {
            fail("must be a number");
        }
        for (; i < w.size(); ++i)
        {
            if (w[i] < '0' || w[i] > '9')
                fail("must be a number");
            accumulate(10, static_cast<unsigned>(w[i] - '0'));
        }
        // Unsigned negation is modulo 2^32, so "-5" becomes 0xFFFFFFFB, which casts to -5 in a
        // signed 32-bit type.
        if (n.negative)
            n.wrapped = 0u - n.wrapped;
    }
    n.fits_unsigned = !n.negative && magnitude <= 0xFFFFFFFFull;
    // The negative side reaches one further: "-2147483648" fits, while "2147483648" does not.
    n.fits_signed = n.negative ? magnitude <= 0x80000000ull : magnitude <= 0x7FFFFFFFull;
    return n;
}

void Option::range_error_text(std::size_t idx, const std::string& min_value, const std::string& max_value) const
{
    std::ostringstream os;
    os << err_ref() << '[' << idx << "] must be in the range [" << min_value << ',' << max_value << ']';
    throw option_error(os.str());
}

std::string Option::err_ref() const
{
    if (empty())
        return "option";
    return "option '" + printable_directive() + "'";
}

std::string Option::printable_directive() const
{
    if (empty())
        return {};
    // This runs while error messages are being built, so a failure to render the name must not
    // replace the error being reported.
    try
    {
        return Unicode::utf8_printable(data_[0], 32);
    }
    catch (const std::exception&)
    {
        return "[DIRECTIVE]";
    }
}

Option::Status Option::validate(std::string_view s, std::size_t max)
{
    // Line breaks are tested before length, so a value that breaks both rules is reported as
    // multiline.
    if (!(max & ALLOW_MULTILINE) && has_crlf(s))
        return STATUS_MULTILINE;
    const std::size_t limit = max & LENGTH_MASK;
    // A string never has more characters than bytes, so short ones need no count.
    if (limit && s.size() > limit && Unicode::utf8_length(s) > limit)
        return STATUS_LENGTH;
    return STATUS_GOOD;
}

void Option::validate_string(const std::string& name, std::string_view s, std::size_t max)
{
    // Unlike validate_arg, a max of 0 still rejects CR and LF here, because validate is called
    // directly.
    switch (validate(s, max))
    {
    case STATUS_GOOD: return;
    case STATUS_MULTILINE: throw option_error(name + " is multiline");
    case STATUS_LENGTH: throw option_error(name + " is too long");
    }
    throw option_error(name + " is unknown");
}

std::string Option::render(unsigned int flags) const
{
    const std::size_t printable_flags =
        ((flags & RENDER_TRUNCATE) ? 64 : 0) | ((flags & RENDER_KEEP_FORMAT) ? Unicode::KEEP_FORMAT_CHARS : 0);
    const bool redact = !empty() && is_secret_directive(data_[0]);
    std::string out;
    for (std::size_t i = 0; i < size(); ++i)
    {
        if (i)
            out += ' ';
        // Stopping at the first argument hides the number of arguments too: a "secret" directive
        // with two arguments renders as "secret ...".
        if (redact && i == 1)
        {
            // The directive stays visible, its secret arguments do not.
            out += "...";
            break;
        }
        if (flags & RENDER_BRACKETS)
            out += '[';
        out += Unicode::utf8_printable(data_[i], printable_flags);
        if (flags & RENDER_BRACKETS)
            out += ']';
    }
    return out;
}

std::string Option::escape(bool csv) const
{
    std::string out;
    for (std::size_t i = 0; i < size(); ++i)
    {
        if (i)
            out += ' ';
        const std::string& w = data_[i];
        // An empty word would vanish when read back, so it is written as "".
        bool quote = w.empty();
        for (const char c : w)
        {
            // Whitespace would split the word on reading, and in a comma-separated list a comma
            // would end the whole option, so either forces quotes.
            if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || (csv && c == ','))
            {
                quote = true;
                break;
            }
        }
        if (quote)
            out += '"';
        // Escaping applies inside quotes as well as outside: the word a b#c is written as "a
        // b\#c", and a#b as a\#b.
        for (const char c : w)
        {
            // '#' and ';' would start a comment when the profile is read back.
            if (c == '\\' || c == '"' || c == '#' || c == ';')
                out += '\\';
            out += c;
        }
        if (quote)
            out += '"';
    }
    return out;
}

} // namespace quor
