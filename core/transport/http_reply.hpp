// The HTTP proxy's answer to a CONNECT request: its status line and header lines, read
// one byte at a time by a small state machine, so that a reply split over any number of
// chunks parses the same and the bytes that follow the header (the tunnel's first
// packets) stay where they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quor::HTTP {

// Whether two header names or words are the same ignoring ASCII letter case.
bool same_word(std::string_view a, std::string_view b);

struct Header
{
    Header() = default;
    Header(std::string name_arg, std::string value_arg) : name(std::move(name_arg)), value(std::move(value_arg)) {}

    std::string name;
    std::string value;
};

// Headers in arrival order; names compare without regard to letter case.
class HeaderList : public std::vector<Header>
{
  public:
    const Header* get(std::string_view name) const;
    std::string get_value(std::string_view name) const;
    std::string get_value_trim(std::string_view name) const;
};

struct Reply
{
    void reset();

    int major = 0;
    int minor = 0;
    int status = 0;
    std::string reason;
    HeaderList headers;
};

class ReplyParser
{
  public:
    enum Status
    {
        PARSE_PENDING = 0,
        PARSE_FAIL = 1,
        PARSE_SUCCESS = 2,
    };

    // A status code has exactly three digits; a longer number is a malformed reply,
    // never a value that wrapped around.
    static constexpr unsigned int STATUS_DIGITS = 3;

    Status consume(Reply& reply, unsigned char c);
    void reset() noexcept
    {
        state_ = 0;
        status_digits_ = 0;
    }

  private:
    unsigned int state_ = 0;
    unsigned int status_digits_ = 0;
};

} // namespace quor::HTTP
