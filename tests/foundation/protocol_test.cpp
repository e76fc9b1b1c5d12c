#include "core/foundation/protocol.hpp"

#include <gtest/gtest.h>

#include "core/foundation/option.hpp"
#include "tests/support/test_helpers.hpp"

using namespace quor;

TEST(Protocol, ParsesNamesVersionsAndRoleSuffixes)
{
    struct Case
    {
        const char* text;
        Protocol::AllowSuffix suffix;
        Protocol::Type want;
    };
    const Case cases[] = {
        {"udp", Protocol::SUFFIX_NONE, Protocol::UDPv4},
        {"UDP4", Protocol::SUFFIX_NONE, Protocol::UDPv4},
        {"udpv4", Protocol::SUFFIX_NONE, Protocol::UDPv4},
        {"tcp6", Protocol::SUFFIX_NONE, Protocol::TCPv6},
        {"TLSv6", Protocol::SUFFIX_NONE, Protocol::TLSv6},
        {"tcp-client", Protocol::SUFFIX_CLIENT, Protocol::TCPv4},
        {"tcp-client", Protocol::SUFFIX_NONE, Protocol::NONE},
        {"tcp-server", Protocol::SUFFIX_CLIENT, Protocol::NONE},
        {"udp6-server", Protocol::SUFFIX_SERVER, Protocol::UDPv6},
        {"udp46", Protocol::SUFFIX_NONE, Protocol::NONE},
        {"udpv5", Protocol::SUFFIX_NONE, Protocol::NONE},
        {"unix-stream", Protocol::SUFFIX_NONE, Protocol::UnixStream},
        {"Unix-DGram", Protocol::SUFFIX_NONE, Protocol::UnixDGram},
        {"unix-other", Protocol::SUFFIX_NONE, Protocol::NONE},
        {"named-pipe", Protocol::SUFFIX_NONE, Protocol::NamedPipe},
        {"ud", Protocol::SUFFIX_NONE, Protocol::NONE},
        {"", Protocol::SUFFIX_CLIENT, Protocol::NONE},
        {"-client", Protocol::SUFFIX_CLIENT, Protocol::NONE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Protocol::parse_type(c.text, c.suffix), c.want) << c.text;
}

TEST(Protocol, ParseRefusesUnknownTextsWithTitleAndAcceptsAdaptive)
{
    EXPECT_EQ(Protocol::parse("Adaptive", Protocol::SUFFIX_CLIENT)(), Protocol::NONE);
    EXPECT_EQ(test::error_of([] { Protocol::parse("tcp-server", Protocol::SUFFIX_CLIENT); }),
              "option_error: error parsing protocol: tcp-server");
    EXPECT_EQ(test::error_of([] { Protocol::parse("quic", Protocol::SUFFIX_NONE, "proto-force"); }),
              "option_error: error parsing proto-force: quic");
}

TEST(Protocol, TextsMatchingAndAddressVersion)
{
    EXPECT_STREQ(Protocol(Protocol::TLSv4).text(), "TLS/TCPv4");
    EXPECT_STREQ(Protocol().text(), "UNDEF_PROTO");
    EXPECT_STREQ(Protocol(static_cast<Protocol::Type>(42)).text(), "UNDEF_PROTO");

    EXPECT_TRUE(Protocol(Protocol::UDPv4).transport_match(Protocol(Protocol::UDPv6)));
    EXPECT_FALSE(Protocol(Protocol::UDPv4).transport_match(Protocol(Protocol::TCPv4)));
    EXPECT_FALSE(Protocol(Protocol::TCPv4).transport_match(Protocol(Protocol::TLSv4)));
    EXPECT_TRUE(Protocol().transport_match(Protocol()));
    EXPECT_FALSE(Protocol().transport_match(Protocol(Protocol::UDPv4)));

    Protocol p(Protocol::TCPv4);
    p.mod_addr_version(IP::Addr::from_string("::1"));
    EXPECT_EQ(p(), Protocol::TCPv6);
    p.mod_addr_version(IP::Addr());
    EXPECT_EQ(p(), Protocol::TCPv6);
    Protocol local(Protocol::UnixStream);
    local.mod_addr_version(IP::Addr::from_string("10.0.0.1"));
    EXPECT_EQ(local(), Protocol::UnixStream);

    EXPECT_TRUE(Protocol::is_local_type("unix-dgram"));
    EXPECT_TRUE(Protocol::is_local_type("Named-pipe"));
    EXPECT_FALSE(Protocol::is_local_type("udp"));
    EXPECT_FALSE(Protocol::is_local_type(""));
    EXPECT_TRUE(Protocol(Protocol::TLSv6).is_reliable());
    EXPECT_FALSE(Protocol(Protocol::UDPv6).is_reliable());
}
