// The HTTP proxy settings of a profile ("http-proxy", "http-proxy-user-pass",
// "http-proxy-option") or of the application, and the CONNECT request built from them.
// Shared read-only by the transports of successive attempts, hence the thread-safe count.
#pragma once

#include <string>
#include <vector>

#include "core/foundation/option_list.hpp"
#include "core/foundation/rc.hpp"
#include "core/transport/remote_list.hpp"

namespace quor::HTTPProxyTransport {

class Options : public RC<thread_safe_refcount>
{
  public:
    using Ptr = RCPtr<Options>;

    struct CustomHeader : public RC<thread_unsafe_refcount>
    {
        using Ptr = RCPtr<CustomHeader>;
        std::string name;
        std::string value; // empty: name is the whole header line
    };

    // Null when the profile names no proxy.
    static Ptr parse(const OptionList& options);
    void parse_options(const OptionList& options);

    void set_proxy_server(const std::string& host, const std::string& port);
    void set_proxy_cache_addresses(bool cache);

    // The header lines of a CONNECT request for server_host, without the empty line:
    // custom headers, User-Agent, and Host unless a custom header already gave it.
    std::string generated_headers(const std::string& server_host) const;
    // The whole request: request line, header lines, empty line.
    std::string connect_request(const std::string& server_host, const std::string& server_port,
                                const std::string& headers) const;

    RemoteList::Ptr proxy_list;
    std::string user_name;
    std::string user_password;
    bool cleartext_allowed = true;
    std::string version;
    std::string agent;
    std::vector<CustomHeader::Ptr> custom_headers;
};

// A request as it may be logged: the credential part of a Proxy-Authorization line is
// left out, only the header name and the method word remain.
std::string request_for_log(const std::string& request);

} // namespace quor::HTTPProxyTransport
