// The profile grammar's building blocks: byte lexers that track quoting and escapes,
// the tokenisers that split at spaces or at one separator byte, and the line splitter.
// Every byte value is an ordinary character here; 0xFF is not an end-of-input marker.
#pragma once

#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace quor {

// Backslash escapes the next byte, double quotes toggle quoting; neither is yielded.
class StandardLex
{
  public:
    void put(char c)
    {
        if (backslash_)
        {
            ch_ = c;
            available_ = true;
            backslash_ = false;
        }
        else if (c == '\\')
        {
            backslash_ = true;
            available_ = false;
        }
        else if (c == '"')
        {
            in_quote_ = !in_quote_;
            available_ = false;
        }
        else
        {
            ch_ = c;
            available_ = true;
        }
    }
    bool available() const { return available_; }
    char get() const { return ch_; }
    bool in_quote() const { return in_quote_; }
    void reset() { *this = StandardLex(); }

  private:
    char ch_ = 0;
    bool available_ = false;
    bool in_quote_ = false;
    bool backslash_ = false;
};

// Yields every byte as it is; nothing is ever quoted.
class NullLex
{
  public:
    void put(char c) { ch_ = c; }
    bool available() const { return true; }
    char get() const { return ch_; }
    bool in_quote() const { return false; }
    void reset() {}

  private:
    char ch_ = 0;
};

namespace Split {

enum : unsigned int
{
    SKIP_LEADING_SPACE = 1, // spaces at the start of a term are not kept
    DROP_LEX_CONTROL = 2,   // quotes and escaping backslashes are not kept
};

// Limits object for splits that are not charged against any budget.
struct NullLimit
{
    void charge_token() {}
};

inline bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits at unquoted ASCII whitespace; OUT needs push_back(std::string&&).
// lim may be null.
template <typename OUT, typename LEX, typename LIM>
void by_space_void(OUT& out, std::string_view input, LIM* lim)
{
    LEX lex;
    std::string term;
    bool defined = false;
    for (const char c : input)
    {
        lex.put(c);
        if (lex.in_quote())
            defined = true;
        if (!lex.available())
            continue;
        const char y = lex.get();
        if (!is_space(y) || lex.in_quote())
        {
            term += y;
            defined = true;
        }
        else if (defined)
        {
            if (lim)
                lim->charge_token();
            out.push_back(std::move(term));
            term.clear();
            defined = false;
        }
    }
    if (defined)
    {
        if (lim)
            lim->charge_token();
        out.push_back(std::move(term));
    }
}

template <typename OUT, typename LEX>
void by_space_void(OUT& out, std::string_view input)
{
    by_space_void<OUT, LEX, NullLimit>(out, input, nullptr);
}

// Splits at each unquoted separator byte, at most max splits; the last term is
// always emitted, so an empty input gives one empty term. lim may be null.
template <typename OUT, typename LEX, typename LIM>
void by_char_void(OUT& out, std::string_view input, char sep, unsigned int flags, std::size_t max, LIM* lim)
{
    LEX lex;
    std::string term;
    std::size_t splits = 0;
    for (const char c : input)
    {
        lex.put(c);
        if (!lex.in_quote() && c == sep && splits < max)
        {
            if (lim)
                lim->charge_token();
            out.push_back(std::move(term));
            term.clear();
            ++splits;
        }
        else if ((flags & SKIP_LEADING_SPACE) && term.empty() && is_space(c))
        {
            continue;
        }
        else if ((flags & DROP_LEX_CONTROL) && !lex.available())
        {
            continue;
        }
        else
        {
            term += c;
        }
    }
    if (lim)
        lim->charge_token();
    out.push_back(std::move(term));
}

template <typename OUT, typename LEX>
void by_char_void(OUT& out, std::string_view input, char sep, unsigned int flags = 0,
                  std::size_t max = std::numeric_limits<std::size_t>::max())
{
    by_char_void<OUT, LEX, NullLimit>(out, input, sep, flags, max, nullptr);
}

} // namespace Split

// Walks a text line by line. A line holds at most max_line_length bytes including its
// line feed (0 = unlimited); a longer one sets the overflow mark and the rest of it is
// returned by the next call. The lines are views into the text, which must outlive them.
class SplitLinesType
{
  public:
    explicit SplitLinesType(std::string_view text, std::size_t max_line_length = 0) : text_(text), max_(max_line_length)
    {}

    // Produces the next line; false when the text is exhausted.
    bool operator()(bool trim = true)
    {
        overflow_ = false;
        line_ = {};
        if (pos_ >= text_.size())
            return false;
        const std::size_t remaining = text_.size() - pos_;
        const bool limited = max_ != 0 && max_ < remaining;
        const std::size_t window = limited ? max_ : remaining;
        const char* begin = text_.data() + pos_;
        const void* lf = std::memchr(begin, '\n', window);
        std::size_t len;
        if (lf)
        {
            len = static_cast<std::size_t>(static_cast<const char*>(lf) - begin) + 1;
        }
        else
        {
            len = window;
            overflow_ = limited;
        }
        line_ = std::string_view(begin, len);
        pos_ += len;
        if (trim)
        {
            while (!line_.empty() && (line_.back() == '\n' || line_.back() == '\r'))
                line_.remove_suffix(1);
        }
        return true;
    }

    std::string_view line_ref() const { return line_; }
    bool line_overflow() const { return overflow_; }

  private:
    std::string_view text_;
    std::size_t max_;
    std::size_t pos_ = 0;
    std::string_view line_;
    bool overflow_ = false;
};

} // namespace quor
