// A tunnel builder for tests: it writes down every call as one line of text and answers
// as the test steers it (refusals by call name, the descriptor to hand out, the answer to
// the persistence question, the device's local networks).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/client/tun_builder.hpp"

namespace quor::test {

// The overrides funnel into answer(), so the list keeps the order in which the code under test
// made its calls. The exception is tun_builder_get_local_networks, which leaves no entry.
struct RecordingBuilder : TunBuilderBase
{
    std::vector<std::string> calls;
    // Takes the short names given to answer(), such as "mtu", not the method names. Refusing
    // "establish", "establish_lite" or "teardown" changes nothing, because those overrides drop
    // the answer.
    std::set<std::string> refuse;
    std::vector<std::string> local_v4;
    int descriptor = -1;
    bool persist = true;

    bool answer(const std::string& name, const std::string& line)
    {
        // The entry is written before the refusal is looked up, so a refused call still shows:
        // with refuse = {"new"} the list gets "new()" and the caller gets false.
        calls.push_back(name + "(" + line + ")");
        return !refuse.count(name);
    }
    static std::string b(bool v) { return v ? "true" : "false"; }

    bool tun_builder_new() override { return answer("new", ""); }
    bool tun_builder_set_layer(int layer) override { return answer("layer", std::to_string(layer)); }
    bool tun_builder_set_remote_address(const std::string& a, bool v6) override
    {
        return answer("remote", a + "," + b(v6));
    }
    bool tun_builder_add_address(const std::string& a, int len, const std::string& gw, bool v6, bool net30) override
    {
        // Arguments are joined without quoting, so an empty gateway shows as two commas in a row,
        // as in "address(fd00::2,64,,true,false)".
        return answer("address", a + "," + std::to_string(len) + "," + gw + "," + b(v6) + "," + b(net30));
    }
    bool tun_builder_set_route_metric_default(int m) override { return answer("metric", std::to_string(m)); }
    bool tun_builder_reroute_gw(bool v4, bool v6, unsigned int flags) override
    {
        // The flags are written in decimal: 0x100 reads as 256 in an expected list.
        return answer("reroute", b(v4) + "," + b(v6) + "," + std::to_string(flags));
    }
    bool tun_builder_add_route(const std::string& a, int len, int metric, bool v6) override
    {
        return answer("route", a + "/" + std::to_string(len) + "," + std::to_string(metric) + "," + b(v6));
    }
    bool tun_builder_exclude_route(const std::string& a, int len, int metric, bool v6) override
    {
        return answer("exclude", a + "/" + std::to_string(len) + "," + std::to_string(metric) + "," + b(v6));
    }
    bool tun_builder_add_dns_server(const std::string& a, bool v6) override { return answer("dns", a + "," + b(v6)); }
    bool tun_builder_add_search_domain(const std::string& d) override { return answer("domain", d); }
    bool tun_builder_set_mtu(int mtu) override { return answer("mtu", std::to_string(mtu)); }
    bool tun_builder_set_session_name(const std::string& n) override { return answer("session", n); }
    bool tun_builder_add_proxy_bypass(const std::string& h) override { return answer("bypass", h); }
    bool tun_builder_set_proxy_auto_config_url(const std::string& u) override { return answer("pac", u); }
    bool tun_builder_set_proxy_http(const std::string& h, int p) override
    {
        return answer("http", h + ":" + std::to_string(p));
    }
    bool tun_builder_set_proxy_https(const std::string& h, int p) override
    {
        return answer("https", h + ":" + std::to_string(p));
    }
    bool tun_builder_add_wins_server(const std::string& a) override { return answer("wins", a); }
    bool tun_builder_set_block_ipv6(bool block) override { return answer("block6", b(block)); }
    std::vector<std::string> tun_builder_get_local_networks(bool v6) override
    {
        // Only IPv4 networks can be steered; the IPv6 question gets an empty list whatever the
        // test sets.
        return v6 ? std::vector<std::string>{} : local_v4;
    }
    int tun_builder_establish() override
    {
        answer("establish", "");
        // Failure is steered through the descriptor alone. Its default of -1 stands for no tunnel
        // until a test supplies a real one.
        return descriptor;
    }
    // answer() comes first in the condition, so the question is recorded even when persist is
    // false.
    bool tun_builder_persist() override { return answer("persist", "") && persist; }
    void tun_builder_establish_lite() override { answer("establish_lite", ""); }
    void tun_builder_teardown(bool disconnect) override { answer("teardown", b(disconnect)); }

    // Calls of one name ("new"), or other entries written into the list ("parent:connected").
    std::size_t count(const std::string& name) const
    {
        std::size_t n = 0;
        // The name must stand at the start and be followed by "(", a space or nothing. That keeps
        // "establish" from counting "establish_lite()", while "parent:error" still finds an entry
        // with a code and text after it.
        for (const auto& c : calls)
            n += c == name || c.rfind(name + "(", 0) == 0 || c.rfind(name + " ", 0) == 0;
        return n;
    }
};

} // namespace quor::test
