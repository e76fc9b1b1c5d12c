// The tunnel-builder interface: the core never configures a network interface itself, it
// describes the one it needs through these calls, which the platform adapter implements.
// Every setter answers false to refuse; the defaults say what a builder that ignores a
// setting answers.
#pragma once

#include <string>
#include <vector>

namespace quor {

class TunBuilderBase
{
  public:
    // Starts a new description; false means no tunnel can be built.
    virtual bool tun_builder_new() { return false; }

    virtual bool tun_builder_set_layer(int /*layer*/) { return true; }
    virtual bool tun_builder_set_remote_address(const std::string& /*address*/, bool /*ipv6*/) { return false; }
    virtual bool tun_builder_add_address(const std::string& /*address*/, int /*prefix_length*/,
                                         const std::string& /*gateway*/, bool /*ipv6*/, bool /*net30*/)
    {
        return false;
    }
    virtual bool tun_builder_set_route_metric_default(int /*metric*/) { return true; }
    virtual bool tun_builder_reroute_gw(bool /*ipv4*/, bool /*ipv6*/, unsigned int /*flags*/) { return false; }
    // metric -1 means none.
    virtual bool tun_builder_add_route(const std::string& /*address*/, int /*prefix_length*/, int /*metric*/,
                                       bool /*ipv6*/)
    {
        return false;
    }
    virtual bool tun_builder_exclude_route(const std::string& /*address*/, int /*prefix_length*/, int /*metric*/,
                                           bool /*ipv6*/)
    {
        return false;
    }
    virtual bool tun_builder_add_dns_server(const std::string& /*address*/, bool /*ipv6*/) { return false; }
    virtual bool tun_builder_add_search_domain(const std::string& /*domain*/) { return false; }
    virtual bool tun_builder_set_mtu(int /*mtu*/) { return false; }
    virtual bool tun_builder_set_session_name(const std::string& /*name*/) { return false; }
    virtual bool tun_builder_add_proxy_bypass(const std::string& /*bypass_host*/) { return false; }
    virtual bool tun_builder_set_proxy_auto_config_url(const std::string& /*url*/) { return false; }
    virtual bool tun_builder_set_proxy_http(const std::string& /*host*/, int /*port*/) { return false; }
    virtual bool tun_builder_set_proxy_https(const std::string& /*host*/, int /*port*/) { return false; }
    virtual bool tun_builder_add_wins_server(const std::string& /*address*/) { return false; }
    virtual bool tun_builder_set_block_ipv6(bool /*block*/) { return true; }
    virtual bool tun_builder_set_adapter_domain_suffix(const std::string& /*suffix*/) { return true; }

    // The tunnel descriptor, or -1 when the tunnel could not be made.
    virtual int tun_builder_establish() { return -1; }
    virtual bool tun_builder_persist() { return true; }
    // The networks the device is directly on ("address/prefix"), for local-LAN access.
    virtual std::vector<std::string> tun_builder_get_local_networks(bool /*ipv6*/) { return {}; }
    virtual void tun_builder_establish_lite() {}
    virtual void tun_builder_teardown(bool /*disconnect*/) {}

    virtual ~TunBuilderBase() = default;
};

} // namespace quor
