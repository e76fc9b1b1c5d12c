// The reply parser's states, in the order a reply's bytes arrive:
//   0-4   "HTTP/"          5-8   major "." minor     9-10  status code
//   11-12 reason text      13    line feed after the status line
//   14    start of a header line (or the empty line)  15  continuation line
//   16-17 header name and ":"  18  header value       19  line feed after a header
//   20    line feed of the empty line that ends the header
#include "core/transport/http_reply.hpp"

#include "core/foundation/string.hpp"

namespace quor::HTTP {

namespace {

// Reads an HTTP reply header byte by byte into a Reply and looks up headers in the result.
// ReplyParser keeps its position between calls, while the text and numbers grow inside the Reply,
// so both must be reset together before another reply is read. The caller feeds bytes while
// consume returns pending and stops at success or failure. The character tests decide which bytes
// each state accepts, and same_word lets header lookups ignore letter case.
bool is_char(unsigned char c)
{
    return c < 128;
}

bool is_ctl(unsigned char c)
{
    return c < 32 || c == 127;
}

// The separators of HTTP/1.1 (RFC 2616, section 2.2).
bool is_tspecial(unsigned char c)
{
    switch (c)
    {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
    case ' ':
    case '\t': return true;
    default: return false;
    }
}

bool is_token_char(unsigned char c)
{
    return is_char(c) && !is_ctl(c) && !is_tspecial(c);
}

bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// Version numbers accumulate modulo 2^32, done in unsigned arithmetic so that a long
// number wraps instead of overflowing a signed value.
void add_digit(int& value, unsigned char c)
{
    value = static_cast<int>(static_cast<unsigned int>(value) * 10u + (c - '0'));
}

} // namespace

bool same_word(std::string_view a, std::string_view b)
{
    // Equal lengths are settled first, because the loop indexes b with positions taken from a.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (string::to_lower(a[i]) != string::to_lower(b[i]))
            return false;
    return true;
}

// Returns the first match in arrival order, or null. The pointer refers to an element of this
// vector, so adding or clearing headers can invalidate it.
const Header* HeaderList::get(std::string_view name) const
{
    for (const Header& h : *this)
        if (same_word(h.name, name))
            return &h;
    return nullptr;
}

// A missing header and one with an empty value both give an empty string; use get to tell them
// apart.
std::string HeaderList::get_value(std::string_view name) const
{
    const Header* h = get(name);
    return h ? h->value : std::string();
}

std::string HeaderList::get_value_trim(std::string_view name) const
{
    return string::trim_copy(get_value(name));
}

void Reply::reset()
{
    // The status has to return to zero because the parser multiplies whatever is there by ten.
    major = minor = status = 0;
    reason.clear();
    headers.clear();
}

ReplyParser::Status ReplyParser::consume(Reply& reply, unsigned char c)
{
    switch (state_)
    {
    case 0:
    case 1:
    case 2:
    case 3:
        // The state number doubles as the index of the expected letter, and the match is
        // case-sensitive.
        if (c != static_cast<unsigned char>("HTTP"[state_]))
            return PARSE_FAIL;
        ++state_;
        return PARSE_PENDING;
    case 4:
        if (c != '/')
            return PARSE_FAIL;
        reply.major = reply.minor = 0;
        state_ = 5;
        return PARSE_PENDING;
    case 5:
        // At least one digit must come before state 6 accepts the dot; state 7 asks the same of
        // the minor number.
        if (!is_digit(c))
            return PARSE_FAIL;
        add_digit(reply.major, c);
        state_ = 6;
        return PARSE_PENDING;
    case 6:
        if (c == '.')
            state_ = 7;
        else if (is_digit(c))
            add_digit(reply.major, c);
        else
            return PARSE_FAIL;
        return PARSE_PENDING;
    case 7:
        if (!is_digit(c))
            return PARSE_FAIL;
        add_digit(reply.minor, c);
        state_ = 8;
        return PARSE_PENDING;
    case 8:
        if (c == ' ')
            state_ = 9;
        else if (is_digit(c))
            add_digit(reply.minor, c);
        else
            return PARSE_FAIL;
        return PARSE_PENDING;
    case 9:
    case 10:
        // The space ends the code only in state 10, after a digit has been read. It is required
        // even when no reason text follows.
        if (c == ' ' && state_ == 10)
        {
            state_ = 11;
            return PARSE_PENDING;
        }
        if (!is_digit(c) || status_digits_ >= STATUS_DIGITS)
            return PARSE_FAIL;
        // For 407 the value goes 4, 40, 407; a fourth digit has already failed the check above.
        reply.status = reply.status * 10 + (c - '0');
        ++status_digits_;
        state_ = 10;
        return PARSE_PENDING;
    case 11:
    case 12:
        if (c == '\r')
            state_ = 13;
        else if (is_char(c) && !is_ctl(c) && (state_ == 12 || !is_tspecial(c)))
        {
            reply.reason.push_back(static_cast<char>(c));
            state_ = 12;
        }
        else
            return PARSE_FAIL;
        return PARSE_PENDING;
    case 13:
    case 19:
        // A carriage return led here, so only a line feed may follow.
        if (c != '\n')
            return PARSE_FAIL;
        state_ = 14;
        return PARSE_PENDING;
    case 14:
        if (c == '\r')
            state_ = 20;
        else if ((c == ' ' || c == '\t') && !reply.headers.empty())
            state_ = 15;
        else if (is_token_char(c))
        {
            // The entry is created with the first letter of its name; the following states extend
            // it through back().
            reply.headers.emplace_back(std::string(1, static_cast<char>(c)), std::string());
            state_ = 16;
        }
        else
            return PARSE_FAIL;
        return PARSE_PENDING;
    case 15:
        // Leading blanks of a continuation line are dropped, so a line of blanks alone adds
        // nothing to the value.
        if (c == ' ' || c == '\t')
            return PARSE_PENDING;
        if (c == '\r')
            state_ = 19;
        else if (!is_ctl(c))
        {
            reply.headers.back().value.push_back(static_cast<char>(c));
            state_ = 18;
        }
        else
            return PARSE_FAIL;
        return PARSE_PENDING;
    case 16:
        if (c == ':')
            state_ = 17;
        else if (is_token_char(c))
            reply.headers.back().name.push_back(static_cast<char>(c));
        else
            return PARSE_FAIL;
        return PARSE_PENDING;
    case 17:
        // Exactly one space is consumed after the colon. Further spaces become part of the value,
        // which get_value_trim can remove.
        if (c != ' ')
            return PARSE_FAIL;
        state_ = 18;
        return PARSE_PENDING;
    case 18:
        if (c == '\r')
            state_ = 19;
        else if (!is_ctl(c))
            reply.headers.back().value.push_back(static_cast<char>(c));
        else
            return PARSE_FAIL;
        return PARSE_PENDING;
    // Success leaves the state unchanged, so the parser starts on a new reply only after reset.
    case 20: return c == '\n' ? PARSE_SUCCESS : PARSE_FAIL;
    default: return PARSE_FAIL;
    }
}

} // namespace quor::HTTP
