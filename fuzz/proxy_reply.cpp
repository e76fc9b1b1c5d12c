// Fuzzes the HTTP proxy reply parser: arbitrary bytes, fed one at a time as the
// transport feeds them, must end pending, failed or parsed with a three-digit status and
// headers whose names are non-empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/foundation/number.hpp"
#include "core/transport/http_reply.hpp"

using namespace quor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    HTTP::Reply reply;
    HTTP::ReplyParser parser;
    HTTP::ReplyParser::Status status = HTTP::ReplyParser::PARSE_PENDING;
    std::size_t i = 0;
    while (i < size && status == HTTP::ReplyParser::PARSE_PENDING)
        status = parser.consume(reply, data[i++]);

    if (status == HTTP::ReplyParser::PARSE_SUCCESS)
    {
        if (reply.status < 0 || reply.status > 999)
            std::abort();
        for (const HTTP::Header& h : reply.headers)
            if (h.name.empty())
                std::abort();
        std::size_t length = 0;
        parse_number(reply.headers.get_value_trim("content-length"), length);
    }
    return 0;
}
