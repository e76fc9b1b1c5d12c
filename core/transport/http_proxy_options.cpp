// Reading the proxy settings and writing the CONNECT request.
#include "core/transport/http_proxy_options.hpp"

#include "core/foundation/string.hpp"
#include "core/foundation/user_pass.hpp"
#include "core/transport/proxy_auth.hpp"

namespace quor::HTTPProxyTransport {

namespace {

// Turns the proxy directives into an Options object, and that object into the text of a CONNECT
// request. parse creates the object and parse_options fills it. Later connect_request joins the
// request line with header lines, which come from generated_headers unless the caller brings its
// own, and request_for_log edits the finished text for logging.
constexpr char CRLF[] = "\r\n";
constexpr char DEFAULT_VERSION[] = "1.0";
constexpr char NO_CLEARTEXT[] = "auto-nct";
constexpr char AUTHORIZATION_HEADER[] = "Proxy-Authorization:";

// Argument limits of the proxy directives.
constexpr std::size_t MAX_HOST = 256;
constexpr std::size_t MAX_PORT = 16;
constexpr std::size_t MAX_FLAG = 16;
constexpr std::size_t MAX_OPTION_NAME = 64;
constexpr std::size_t MAX_VERSION = 16;
constexpr std::size_t MAX_AGENT = 256;
constexpr std::size_t MAX_HEADER_PART = 512;

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && HTTP::same_word(text.substr(0, prefix.size()), prefix);
}

} // namespace

Options::Ptr Options::parse(const OptionList& options)
{
    if (!options.exists("http-proxy"))
        return Ptr();
    Ptr opt(new Options());
    opt->parse_options(options);
    return opt;
}

void Options::parse_options(const OptionList& options)
{
    const Option& proxy = options.get("http-proxy");
    set_proxy_server(proxy.get(1, MAX_HOST), proxy.get(2, MAX_PORT));

    std::vector<std::string> credentials;
    // The list may stay empty or hold the name alone; a field without an entry here keeps its
    // earlier value.
    UserPass::parse(options, "http-proxy-user-pass", 0, &credentials);
    if (!credentials.empty())
        user_name = credentials[0];
    if (credentials.size() >= 2)
        user_password = credentials[1];

    // Only this exact lower-case word turns the flag off.
    cleartext_allowed = proxy.get_optional(3, MAX_FLAG) != NO_CLEARTEXT;

    const OptionList::IndexList* list = options.get_index_ptr("http-proxy-option");
    if (!list)
        return;
    // A repeated VERSION or AGENT replaces the earlier one, while custom headers add up in list
    // order.
    for (const unsigned int i : *list)
    {
        const Option& o = options[i];
        const std::string& name = o.get(1, MAX_OPTION_NAME);
        if (name == "VERSION")
            version = o.get(2, MAX_VERSION);
        else if (name == "AGENT")
            agent = o.get(2, MAX_AGENT);
        else if (name == "EXT1" || name == "EXT2" || name == "CUSTOM-HEADER")
        {
            CustomHeader::Ptr h(new CustomHeader());
            h->name = o.get(2, MAX_HEADER_PART);
            h->value = o.get_optional(3, MAX_HEADER_PART);
            custom_headers.push_back(std::move(h));
        }
        else
            continue;
        // Unknown option names have left through the continue above and are not touched.
        o.touch();
    }
}

void Options::set_proxy_server(const std::string& host, const std::string& port)
{
    proxy_list.reset(new RemoteList(host, port, Protocol(Protocol::TCPv4), "http proxy port"));
}

// Has no effect before set_proxy_server, and must be repeated after it, since that call installs a
// new list.
void Options::set_proxy_cache_addresses(bool cache)
{
    if (proxy_list)
        proxy_list->set_cache_addresses(cache);
}

std::string Options::generated_headers(const std::string& server_host) const
{
    std::string out;
    bool host_given = false;
    for (const CustomHeader::Ptr& h : custom_headers)
    {
        // A name of "Host: a" without a value is written as it stands and counts as the host
        // header; "Hostname: a" does not, because the prefix includes the colon.
        if (h->value.empty())
        {
            out += h->name + CRLF;
            host_given = host_given || starts_with_nocase(h->name, "host:");
        }
        else
        {
            out += h->name + ": " + h->value + CRLF;
            host_given = host_given || HTTP::same_word(h->name, "host");
        }
    }
    if (!agent.empty())
        out += "User-Agent: " + agent + CRLF;
    if (!host_given)
        out += "Host: " + server_host + CRLF;
    return out;
}

std::string Options::connect_request(const std::string& server_host, const std::string& server_port,
                                     const std::string& headers) const
{
    // With no version, agent, custom headers or passed headers, host "h" and port "443" give
    // "CONNECT h:443 HTTP/1.0", "Host: h" and an empty line. Passed headers replace the generated
    // ones entirely, and each of their lines must bring its own line end, because the last CRLF
    // here is the empty line.
    return "CONNECT " + server_host + ":" + server_port + " HTTP/" + (version.empty() ? DEFAULT_VERSION : version)
           + CRLF + (headers.empty() ? generated_headers(server_host) : headers) + CRLF;
}

std::string request_for_log(const std::string& request)
{
    std::string out;
    std::size_t at = 0;
    while (at < request.size())
    {
        std::size_t end = request.find(CRLF, at);
        // A last line without CRLF runs to the end of the text; otherwise the line keeps its CRLF,
        // so joining the pieces restores the request.
        end = end == std::string::npos ? request.size() : end + 2;
        const std::string_view line(request.data() + at, end - at);
        if (starts_with_nocase(line, AUTHORIZATION_HEADER))
        {
            std::string_view value = line.substr(sizeof(AUTHORIZATION_HEADER) - 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            // Leading spaces are gone by now, so the first space found ends the method word:
            // "Basic abc" is logged as "Basic".
            const std::size_t word_end = value.find_first_of(" \r\n");
            out += std::string(line.substr(0, sizeof(AUTHORIZATION_HEADER) - 1)) + " "
                   + std::string(value.substr(0, word_end)) + CRLF;
        }
        else
            out += line;
        at = end;
    }
    return out;
}

} // namespace quor::HTTPProxyTransport
