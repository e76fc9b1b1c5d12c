// The proxy reply parser: status lines, headers, continuation lines and the replies it
// must refuse.
#include <gtest/gtest.h>

#include <string>

#include "core/transport/http_reply.hpp"

using namespace quor;
using HTTP::ReplyParser;

namespace {

// The status starts as PARSE_PENDING, so an empty text reads as unfinished and not as a success or
// a refusal.
struct Parsed
{
    ReplyParser::Status status = ReplyParser::PARSE_PENDING;
    // Counts the bytes handed to the parser, including the one that decided the result.
    std::size_t consumed = 0;
    HTTP::Reply reply;
};

// Feeds a fresh parser one character at a time and stops at the first status other than
// PARSE_PENDING, so text after the deciding byte is never handed over. If the text runs out first,
// the status stays PARSE_PENDING, which satisfies neither a check for success nor one for failure.
Parsed parse(const std::string& text)
{
    Parsed p;
    ReplyParser parser;
    for (const char c : text)
    {
        ++p.consumed;
        // The cast keeps bytes above 127 positive where char is signed: 0xC3 arrives as 195 and
        // not as -61.
        p.status = parser.consume(p.reply, static_cast<unsigned char>(c));
        if (p.status != ReplyParser::PARSE_PENDING)
            break;
    }
    return p;
}

} // namespace

TEST(HttpReplyParser, ReadsStatusLineAndHeaders)
{
    const Parsed p = parse("HTTP/1.1 407 Proxy Authentication Required\r\n"
                           "Proxy-Authenticate: Basic realm=\"x\"\r\n"
                           "Content-Length:  12 \r\n"
                           "\r\nbody");
    ASSERT_EQ(p.status, ReplyParser::PARSE_SUCCESS);
    EXPECT_EQ(p.reply.major, 1);
    EXPECT_EQ(p.reply.minor, 1);
    EXPECT_EQ(p.reply.status, 407);
    EXPECT_EQ(p.reply.reason, "Proxy Authentication Required");
    // This must hold before the indexing below; the ASSERT form leaves the test instead of reading
    // past the end of the list.
    ASSERT_EQ(p.reply.headers.size(), 2u);
    EXPECT_EQ(p.reply.headers[0].name, "Proxy-Authenticate");
    EXPECT_EQ(p.reply.headers[0].value, "Basic realm=\"x\"");
    // Only the first space after the colon belongs to the separator. Two spaces, 12 and a trailing
    // space therefore give " 12 " here, and the trimming getter removes the rest. Both lookups
    // ignore the case of the name.
    EXPECT_EQ(p.reply.headers.get_value("content-length"), " 12 ");
    EXPECT_EQ(p.reply.headers.get_value_trim("CONTENT-LENGTH"), "12");
    // A missing header is a null pointer from get but an empty string from get_value, so only get
    // can tell a missing header from an empty one.
    EXPECT_EQ(p.reply.headers.get("Via"), nullptr);
    EXPECT_EQ(p.reply.headers.get_value("Via"), "");
}

TEST(HttpReplyParser, StopsRightAfterTheEmptyLine)
{
    const std::string header = "HTTP/1.0 200 Connection established\r\n\r\n";
    const Parsed p = parse(header + "\x00\x10packet");
    EXPECT_EQ(p.status, ReplyParser::PARSE_SUCCESS);
    EXPECT_EQ(p.consumed, header.size());
    EXPECT_EQ(p.reply.reason, "Connection established");
    EXPECT_TRUE(p.reply.headers.empty());
}

TEST(HttpReplyParser, ContinuationLineExtendsThePreviousValue)
{
    // The carriage return and line feed, and the space and tab that open the continuation, are all
    // dropped with nothing put in their place, so "one" and "two" join as "onetwo".
    const Parsed p = parse("HTTP/1.1 407 No\r\nX-A: one\r\n \t two\r\nX-B: \xC3\xA9\r\n\r\n");
    ASSERT_EQ(p.status, ReplyParser::PARSE_SUCCESS);
    ASSERT_EQ(p.reply.headers.size(), 2u);
    EXPECT_EQ(p.reply.headers[0].value, "onetwo");
    EXPECT_EQ(p.reply.headers[1].value, "\xC3\xA9"); // values may carry bytes above 127
}

TEST(HttpReplyParser, EmptyReasonAndLongVersionNumbers)
{
    // The space after 503 is still there: the reason may be empty, but the separator before it may
    // not be left out.
    const Parsed p = parse("HTTP/10.25 503 \r\n\r\n");
    ASSERT_EQ(p.status, ReplyParser::PARSE_SUCCESS);
    EXPECT_EQ(p.reply.major, 10);
    EXPECT_EQ(p.reply.minor, 25);
    EXPECT_EQ(p.reply.status, 503);
    EXPECT_EQ(p.reply.reason, "");
}

TEST(HttpReplyParser, RefusesMalformedReplies)
{
    // Each text must be refused outright, since a parser still waiting at the end of the text
    // would report PARSE_PENDING and fail the check. That is why the case with the unfinished
    // empty line ends in X: the byte after the carriage return is what settles it.
    const char* const cases[] = {
        "HTTP/1.0 2000 OK\r\n\r\n",                // four-digit status
        "HTTP/1.0 4294967496 OK\r\n\r\n",          // would wrap to 200 modulo 2^32
        "HTTP/1.0 200OK\r\n\r\n",                  // no space after the status
        "HTTP/1.0 OK\r\n\r\n",                     // no status
        "HTTP/1.0  200 OK\r\n\r\n",                // two spaces
        "HTTP/.0 200 OK\r\n\r\n",                  // no major
        "HTTP/1. 200 OK\r\n\r\n",                  // no minor
        "http/1.0 200 OK\r\n\r\n",                 // lower case
        "SSH-2.0-OpenSSH\r\n",                     // not HTTP
        "HTTP/1.0 200 OK\n\r\n",                   // bare line feed
        "HTTP/1.0 200 (OK)\r\n\r\n",               // reason starting with a separator
        "HTTP/1.0 200 OK\xC3\xA9\r\n\r\n",         // reason with a byte above 127
        "HTTP/1.0 407 No\r\nName:value\r\n\r\n",   // no space after the colon
        "HTTP/1.0 407 No\r\nName : value\r\n\r\n", // space in the name
        "HTTP/1.0 407 No\r\n value\r\n\r\n",       // continuation with no header
        "HTTP/1.0 407 No\r\nA: b\x01\r\n\r\n",     // control byte in a value
        "HTTP/1.0 407 No\r\nA: b\r\n\rX",          // empty line without its line feed
        "HTTP/1.0 407 No\r\nA: b\r\n\n",           // bare line feed ends the header
    };
    for (const char* text : cases)
        EXPECT_EQ(parse(text).status, ReplyParser::PARSE_FAIL) << text;
}

TEST(HttpReplyParser, IncompleteReplyStaysPendingAndResumesAcrossChunks)
{
    const std::string text = "HTTP/1.1 407 X\r\nA: b\r\n\r\n";
    // The cut stops short of the full length, so at least one byte is always left for the second
    // loop. Taken together, the cuts check that every proper prefix, from 0 to 23 of the 24 bytes,
    // is still pending.
    for (std::size_t cut = 0; cut < text.size(); ++cut)
    {
        HTTP::Reply reply;
        ReplyParser parser;
        ReplyParser::Status status = ReplyParser::PARSE_PENDING;
        for (std::size_t i = 0; i < cut; ++i)
            status = parser.consume(reply, static_cast<unsigned char>(text[i]));
        ASSERT_EQ(status, ReplyParser::PARSE_PENDING) << cut;
        // The same parser and reply carry on from the cut, so whatever was half read, such as a
        // status of "40", has to survive between calls.
        for (std::size_t i = cut; i < text.size(); ++i)
            status = parser.consume(reply, static_cast<unsigned char>(text[i]));
        ASSERT_EQ(status, ReplyParser::PARSE_SUCCESS) << cut;
        EXPECT_EQ(reply.headers.get_value("a"), "b");
    }
}

TEST(HttpReplyParser, ResetStartsAFreshReply)
{
    HTTP::Reply reply;
    ReplyParser parser;
    // Stops in the middle of the status digits, so there is partial state to clear.
    for (const char c : std::string("HTTP/1.1 40"))
        parser.consume(reply, static_cast<unsigned char>(c));
    // Parser and reply are separate objects, and consume only borrows the reply, so both are reset
    // before the first byte of the next one.
    parser.reset();
    reply.reset();
    ReplyParser::Status status = ReplyParser::PARSE_PENDING;
    for (const char c : std::string("HTTP/1.0 200 OK\r\n\r\n"))
        status = parser.consume(reply, static_cast<unsigned char>(c));
    EXPECT_EQ(status, ReplyParser::PARSE_SUCCESS);
    EXPECT_EQ(reply.status, 200);
}
