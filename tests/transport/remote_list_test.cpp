#include "core/transport/remote_list.hpp"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "tests/transport/remote_list_fixtures.hpp"

using namespace quor;
using namespace quor::test;

namespace {

std::string describe(const RemoteList& list)
{
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        const RemoteList::Item& item = list.get_item(i);
        out += item.host + "/" + item.port + "/" + item.protocol.text() + ";";
    }
    return out;
}

// Four remotes: a and c with three addresses each when looked up, b and d with one.
RemoteList::Ptr four_remotes()
{
    return remotes_from_profile("remote a 1\nremote b 2\nremote c 3\nremote d 4\n");
}

void look_up(RemoteList& list, std::size_t index, const std::vector<std::string>& addresses)
{
    list.get_item(index).set_endpoint_range(lookup_results(addresses), nullptr);
}

// Where the list stands: "<item host>#<address index>", with "*" when the item has
// addresses.
std::string position(RemoteList& list)
{
    const RemoteList::Item& item = list.get_item(list.primary_index());
    return item.host + "#" + std::to_string(list.address_index()) + (item.addresses ? "*" : "");
}

class CountingOverride : public RemoteList::RemoteOverride
{
  public:
    RemoteList::Item::Ptr get() override
    {
        ++calls;
        if (hosts.empty())
            return nullptr;
        RemoteList::Item::Ptr item(new RemoteList::Item(hosts.front(), "443", Protocol(Protocol::TCPv4)));
        hosts.erase(hosts.begin());
        return item;
    }
    std::vector<std::string> hosts;
    int calls = 0;
};

} // namespace

TEST(RemoteList, ReadsRemotesWithTheirDefaults)
{
    struct Case
    {
        const char* profile;
        const char* want;
    };
    const Case cases[] = {
        {"proto udp\nremote server-a 443 tcp\n", "server-a/443/TCPv4;"},
        {"remote server-a\n", "server-a/1194/UDPv4;"},
        {"port 1300\nremote server-a\nremote server-b 53\n", "server-a/1300/UDPv4;server-b/53/UDPv4;"},
        {"proto tcp\nproto udp6\nremote a\n", "a/1194/UDPv6;"},
        {"remote a unix-stream\n", "a//UnixStream;"},
        {"proto tcp-client\nremote a 1 UDP6\n", "a/1/UDPv6;"},
        {"proto tcp-client\nremote a\n", "a/1194/TCPv4;"},
        {"remote a 443 adaptive\n", "a/443/UNDEF_PROTO;"},
        // Blocks come after every top-level remote and start from the top level's
        // defaults; a block's own "proto" and "port" stay inside it.
        {"proto tcp\nport 555\nremote top\n"
         "<connection>\nremote blk\n</connection>\n"
         "<connection>\nproto udp\nport 7\nremote blk2\nremote blk3 666 tcp6\n</connection>\n"
         "<connection>\nremote blk4\n</connection>\n"
         "remote top2 1\n",
         "top/555/TCPv4;top2/1/TCPv4;blk/555/TCPv4;blk2/7/UDPv4;blk3/666/TCPv6;blk4/555/TCPv4;"},
        {"<connection>\nremote only-in-block 99\n</connection>\n", "only-in-block/99/UDPv4;"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describe(*remotes_from_profile(c.profile)), c.want) << c.profile;
}

TEST(RemoteList, RefusesBadProfilesWithTheirTexts)
{
    const std::string long_host(257, 'h');
    const std::string big_block = "<connection>\nremote a\n" + std::string(50, '#') + "\n" + [] {
        std::string s;
        for (int i = 0; i < 300; ++i)
            s += "setenv x " + std::to_string(i) + "\n";
        return s;
    }() + "</connection>\n";
    struct Case
    {
        std::string profile;
        const char* want;
    };
    const Case cases[] = {
        {"", "option_error: remote option not specified"},
        {"proto udp\nport 1\n", "option_error: remote option not specified"},
        {"proto tcp-server\nremote a\n", "option_error: error parsing protocol: tcp-server"},
        {"remote a 1194 bogus\n", "option_error: error parsing protocol: bogus"},
        {"remote a 99999\n", "host_port_error: bad port port number: 99999"},
        {"port 0\nremote a\n", "host_port_error: bad port port number: 0"},
        {"<connection>\nremote a 70000\n</connection>\n",
         "connection_block: host_port_error: bad port port number: 70000"},
        {"<connection>\nproto xyz\nremote a\n</connection>\n", "connection_block: error parsing protocol: xyz"},
        {big_block, "connection_block: <connection> block is too large"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { remotes_from_profile(c.profile); }), c.want) << c.profile;

    EXPECT_NE(error_of([&] { remotes_from_profile("remote " + long_host + "\n"); }).find("too long"),
              std::string::npos);
    EXPECT_NE(error_of([] { remotes_from_profile("proto\nremote a\n"); }).find("option_error"), std::string::npos);
}

TEST(RemoteList, NotesProxyDirectivesInBlocksOnlyWhenAsked)
{
    const std::string profile = "<connection>\nremote a\nhttp-proxy p 8080\nhttp-proxy-option AGENT x\n</connection>\n";
    CollectingLog log;
    {
        Log::Context ctx(&log);
        remotes_from_profile(profile, 0);
        EXPECT_TRUE(log.lines.empty());
        remotes_from_profile(profile, RemoteList::NOTE_UNSUPPORTED);
    }
    EXPECT_EQ(log.text(), "NOTE: http-proxy directive is not currently supported in <connection> blocks\n"
                          "NOTE: http-proxy-option directive is not currently supported in <connection> blocks\n");
}

TEST(RemoteList, MarksRemoteAndConnectionDirectivesUsed)
{
    const OptionList options = read_profile("remote a\nremote b\n<connection>\nremote c\n</connection>\nverb 3\n");
    RemoteList list(options, "", 0);
    EXPECT_EQ(options.render_unused_options().find("remote"), std::string::npos);
    EXPECT_EQ(options.render_unused_options().find("connection"), std::string::npos);
    EXPECT_NE(options.render_unused_options().find("verb"), std::string::npos);
}

TEST(RemoteList, OneRemoteConstructorValidatesThePortUnderItsTitle)
{
    RemoteList list("vpn.example", "443", Protocol(Protocol::TCPv6), "server override");
    EXPECT_EQ(describe(list), "vpn.example/443/TCPv6;");
    EXPECT_EQ(error_of([] { RemoteList("h", "x1", Protocol(Protocol::UDPv4), "server override"); }),
              "host_port_error: bad server override port number: x1");
}

TEST(RemoteList, WithCachingWalksEveryAddressThenTheNextRemoteAndWraps)
{
    RemoteList::Ptr list = four_remotes();
    list->set_cache_addresses(true);
    look_up(*list, 0, {"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    look_up(*list, 1, {"10.0.1.1"});
    look_up(*list, 3, {"10.0.3.1"});

    std::vector<std::string> seen;
    for (int i = 0; i < 8; ++i)
    {
        seen.push_back(position(*list));
        list->next();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a#0*", "a#1*", "a#2*", "b#0*", "c#0", "d#0*", "a#0*", "a#1*"}));
}

TEST(RemoteList, WithoutCachingEachNewRemoteIsLookedUpAgain)
{
    RemoteList::Ptr list = four_remotes();
    look_up(*list, 1, {"10.0.1.1"});
    list->next(); // a had no addresses: on to b, whose old addresses are dropped
    EXPECT_EQ(position(*list), "b#0");
    look_up(*list, 1, {"10.0.1.1"});
    list->next();
    EXPECT_EQ(position(*list), "c#0");
}

// With caching off a host that resolves to several addresses used to keep the list on
// that host for ever: each next() stepped to the second address and dropped the list,
// so the next lookup started over at the first.
TEST(RemoteList, WithoutCachingAHostWithSeveralAddressesStillLetsRotationMoveOn)
{
    RemoteList::Ptr list = four_remotes();
    std::vector<std::string> seen;
    for (int attempt = 0; attempt < 9; ++attempt)
    {
        // What a transport does before connecting: look up when nothing is cached.
        std::string host;
        if (!list->endpoint_available(&host, nullptr, nullptr))
        {
            const bool several = host == "a" || host == "c";
            look_up(*list, list->primary_index(),
                    several ? std::vector<std::string>{"10.9.0.1", "10.9.0.2", "10.9.0.3"}
                            : std::vector<std::string>{"10.9.1.1"});
            list->set_address_index(0);
        }
        seen.push_back(position(*list));
        list->next();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a#0*", "a#1*", "a#2*", "b#0*", "c#0*", "c#1*", "c#2*", "d#0*", "a#0*"}));
}

TEST(RemoteList, ResetItemPastTheEndChangesNothing)
{
    RemoteList::Ptr list = four_remotes();
    look_up(*list, 3, {"10.0.3.1"});
    list->reset_item(4);
    EXPECT_TRUE(list->get_item(3).addresses);
    list->reset_item(3);
    EXPECT_FALSE(list->get_item(3).addresses);
}

TEST(RemoteList, ProtocolOverrides)
{
    const char* mixed = "remote u1 1 udp\nremote t1 2 tcp\nremote u2 3 udp6\nremote t2 4 tcp6\n";
    {
        RemoteList::Ptr list = remotes_from_profile("remote u1 1 udp\nremote u2 2 udp\n");
        EXPECT_EQ(error_of([&] { list->handle_proto_override(Protocol(), true); }),
                  "option_error: cannot connect via TCP-based proxy because no TCP server entries exist in profile");
        EXPECT_EQ(list->size(), 2u);
    }
    for (const Protocol p : {Protocol(), Protocol(Protocol::UDPv4)})
    {
        RemoteList::Ptr list = remotes_from_profile(mixed);
        list->handle_proto_override(p, true);
        EXPECT_EQ(describe(*list), "t1/2/TCPv4;t2/4/TCPv6;");
    }
    {
        RemoteList::Ptr list = remotes_from_profile("remote u1 1 udp\nremote t1 2 tcp\n");
        list->handle_proto_override(Protocol(Protocol::UDPv6), false);
        EXPECT_EQ(describe(*list), "u1/1/UDPv4;");
    }
    {
        RemoteList::Ptr list = remotes_from_profile(mixed);
        list->handle_proto_override(Protocol(Protocol::TLSv4), false); // nothing matches: unchanged
        list->handle_proto_override(Protocol(), false);
        EXPECT_EQ(list->size(), 4u);
    }
}

TEST(RemoteList, ServerAndPortOverridesDropAddressesAndRewind)
{
    RemoteList::Ptr list = four_remotes();
    list->set_cache_addresses(true);
    look_up(*list, 0, {"10.0.0.1", "10.0.0.2"});
    list->next();
    list->set_server_override("");
    EXPECT_EQ(describe(*list), "a/1/UDPv4;b/2/UDPv4;c/3/UDPv4;d/4/UDPv4;");
    list->set_server_override("vpn.example");
    list->set_port_override("99999"); // not validated here, refused when an endpoint is made
    EXPECT_EQ(position(*list), "vpn.example#0");
    EXPECT_EQ(describe(*list), "vpn.example/99999/UDPv4;vpn.example/99999/UDPv4;vpn.example/99999/UDPv4;"
                               "vpn.example/99999/UDPv4;");
    look_up(*list, 0, {"10.0.0.1"});
    asio::ip::udp::endpoint ep;
    EXPECT_EQ(error_of([&] { list->get_endpoint(ep); }), "number_parse_exception: remote_port");
}

TEST(RemoteList, EndpointOfTheCurrentAddress)
{
    RemoteList::Ptr list = remotes_from_profile("remote a 443 tcp\n");
    std::string host, port;
    Protocol proto;
    EXPECT_FALSE(list->endpoint_available(&host, &port, &proto));
    EXPECT_EQ(host + ":" + port + " " + proto.text(), "a:443 TCPv4");
    asio::ip::tcp::endpoint ep;
    EXPECT_EQ(error_of([&] { list->get_endpoint(ep); }),
              "remote_list_error: current remote server endpoint is undefined");

    look_up(*list, 0, {"127.0.0.1", "::1"});
    list->set_address_index(1);
    EXPECT_TRUE(list->endpoint_available(nullptr, nullptr, &proto));
    EXPECT_EQ(proto, Protocol(Protocol::TCPv6));
    list->get_endpoint(ep);
    EXPECT_EQ(ep, asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 443));
    EXPECT_EQ(list->get_item(0).protocol, Protocol(Protocol::TCPv4)); // the item keeps its own value

    list->set_address_index(2);
    EXPECT_FALSE(list->endpoint_available(nullptr, nullptr, nullptr));
}

TEST(RemoteList, CurrentItemOfAnEmptyListIsUndefined)
{
    CountingOverride none;
    RemoteList list(&none);
    EXPECT_EQ(none.calls, 1);
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(error_of([&] { list.primary_index(); }), "remote_list_error: current remote server item is undefined");
    EXPECT_EQ(error_of([&] { list.endpoint_available(nullptr, nullptr, nullptr); }),
              "remote_list_error: current remote server item is undefined");
    EXPECT_THROW(list.first_server_host(), std::out_of_range);
}

TEST(RemoteList, RemoteOverrideReplacesTheListWhenItGivesAnItem)
{
    CountingOverride override;
    override.hosts = {"o1"};
    RemoteList list(&override);
    EXPECT_EQ(describe(list), "o1/443/TCPv4;");

    RemoteList::Ptr profile_list = four_remotes();
    profile_list->set_remote_override(&override);
    profile_list->next(); // the override has nothing more: normal rotation
    EXPECT_EQ(position(*profile_list), "b#0");
    override.hosts = {"o2"};
    profile_list->next();
    EXPECT_EQ(describe(*profile_list), "o2/443/TCPv4;");
    EXPECT_EQ(position(*profile_list), "o2#0");
}

TEST(RemoteList, ShufflesRemotesAndAddressesWithTheRandomSource)
{
    RemoteList::Ptr list = remotes_from_profile("remote a\nremote b\nremote c\n");
    list->randomize(); // no source: nothing happens
    EXPECT_EQ(describe(*list), "a/1194/UDPv4;b/1194/UDPv4;c/1194/UDPv4;");

    // A draw near the top picks the last position each time: a,b,c -> c,b,a -> c,a,b.
    list->set_random_source(RandomAPI::Ptr(new FixedRandom(0xF0000000u)));
    list->set_cache_addresses(true);
    look_up(*list, 0, {"10.0.0.1"});
    list->next();
    list->randomize();
    EXPECT_EQ(describe(*list), "c/1194/UDPv4;a/1194/UDPv4;b/1194/UDPv4;");
    EXPECT_EQ(list->primary_index(), 0u);

    RemoteList::Item item;
    FixedRandom largest(0xF0000000u), smallest(1);
    item.set_endpoint_range(lookup_results({"10.0.0.1", "::2", "10.0.0.3"}), &largest);
    EXPECT_EQ(address_texts(item), (std::vector<std::string>{"10.0.0.3", "10.0.0.1", "::2"}));
    item.set_endpoint_range(lookup_results({"10.0.0.1", "::2", "10.0.0.3"}), &smallest);
    EXPECT_EQ(address_texts(item), (std::vector<std::string>{"10.0.0.1", "::2", "10.0.0.3"}));
    item.set_endpoint_range(lookup_results({"10.0.0.1"}), &largest);
    EXPECT_EQ(largest.draws, 2u); // a single address is not shuffled
}

TEST(RemoteList, SharedHostsCachedAddressesAndPruning)
{
    RemoteList::Ptr list = remotes_from_profile("remote a 1\nremote b 2\nremote a 3 tcp\nremote c 4\n");
    EXPECT_FALSE(list->search_server_host("a"));
    look_up(*list, 0, {"10.0.0.1", "::1"});
    look_up(*list, 1, {"::1", "10.0.0.2"});
    list->get_item(2).addresses = list->search_server_host("a")->addresses;
    EXPECT_EQ(list->get_item(2).addresses, list->get_item(0).addresses);
    EXPECT_FALSE(list->search_server_host("A"));

    IP::AddrList cached;
    list->cached_ip_address_list(cached);
    std::vector<std::string> texts;
    for (const IP::Addr& a : cached)
        texts.push_back(a.to_string());
    EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.1", "::1", "10.0.0.2"}));

    list->set_cache_addresses(true);
    list->next();
    list->next();
    list->next();
    list->prune_uncached();
    EXPECT_EQ(describe(*list), "a/1/UDPv4;b/2/UDPv4;a/3/TCPv4;");
    EXPECT_EQ(position(*list), "a#0*");
}

TEST(RemoteList, SetIpAddrMakesAOneAddressList)
{
    RemoteList::Item item("h", "1", Protocol(Protocol::UDPv4));
    item.set_endpoint_range(lookup_results({"10.0.0.1", "10.0.0.2"}), nullptr);
    item.set_ip_addr(IP::Addr::from_string("192.0.2.7"));
    EXPECT_EQ(address_texts(item), (std::vector<std::string>{"192.0.2.7"}));
    asio::ip::udp::endpoint ep;
    EXPECT_TRUE(item.get_endpoint(ep, 0));
    EXPECT_EQ(ep.port(), 1);
    EXPECT_FALSE(item.get_endpoint(ep, 1));
}
