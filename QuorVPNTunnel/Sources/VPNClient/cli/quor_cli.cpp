// A small command-line driver of the client API: connects with a profile, prints the
// events as they come, plays the platform's side of the tunnel descriptor (a datagram
// socket pair) to send a few pings through the tunnel, and disconnects.
//
//   quor_cli PROFILE [--pings N] [--user U --password P] [--verbose]
//
// Exit status: 0 when the client connected and every ping was answered, 1 otherwise.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QuorVPNTunnel/Sources/VPNClient/library/vpncli.hpp"
#include "core/client/tun_prop.hpp"
#include "core/foundation/file.hpp"
#include "core/protocol/ip_checksum.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quor;

// The descriptor's framing: a big-endian address family before every packet.
constexpr std::uint32_t TUN_FAMILY_IPV4 = 2;
// Added to every offset and length below, since the IP packet starts only after these bytes.
constexpr std::size_t TUN_PREFIX_SIZE = 4;
// Written into each request and demanded back by is_echo_reply, so that replies to other pings are
// ignored.
constexpr std::uint16_t PING_IDENT = 0x5155;
// With 20 bytes of IPv4 header and 8 of ICMP header this makes an 84-byte packet, or 88 bytes with
// the family prefix.
constexpr std::size_t PING_PAYLOAD = 56;

// The client object shared by two threads: the one running connect() and the main one, which waits
// for the result and pings. mutex_ guards the two state flags under cv_, while print_mutex_ only
// keeps output lines whole. The two locks are never held together.
class CliClient : public ClientAPI::VPNClient
{
  public:
    explicit CliClient(bool verbose) : verbose_(verbose), start_(Clock::now()) {}

    // The descriptor stays the platform's (ours): the core never closes it.
    ~CliClient() override { close_tunnel(); }

    // A copy would hold the same descriptor numbers, and both destructors would close them.
    CliClient(const CliClient&) = delete;
    CliClient& operator=(const CliClient&) = delete;

    // Waits until CONNECTED or the end of the connection; true when connected.
    bool wait_connected(std::chrono::seconds bound)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate makes an early notification harmless: if CONNECTED came before this call,
        // the wait returns at once. Looking at ended_ too saves sitting out the full bound after a
        // failed connect.
        cv_.wait_for(lock, bound, [this] { return connected_ || ended_; });
        // False covers both a timeout and an end without connection. connected_ is never set back,
        // so a connection that came up and ended at once still gives true.
        return connected_;
    }

    // Called by the connection thread after connect() has returned, to wake a wait_connected that
    // would otherwise run to its bound.
    void mark_ended()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        cv_.notify_all();
    }

    // Is -1 until tun_builder_establish has made a pair. It is read without a lock; main does so
    // only after wait_connected has returned true.
    int platform_fd() const { return platform_fd_; }
    const std::string& local_ipv4() const { return local_ipv4_; }

    // --- hooks
    bool pause_on_connection_timeout() override { return false; }

    void event(const ClientAPI::Event& ev) override
    {
        // The connection's details follow in plain words once it is up; the event's own
        // text leaves empty fields between its slashes.
        const bool details_follow = ev.name == "CONNECTED" && !verbose_;
        // Printed before mutex_ is taken, so console output never delays a thread waiting for the
        // flags.
        print(std::string(ev.error ? "event (error)" : "event") + " " + ev.name
              + (ev.info.empty() || details_follow ? "" : ": " + ev.info));
        if (ev.name == "CONNECTED")
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            connected_ = true;
            cv_.notify_all();
        }
    }

    void log(const ClientAPI::LogInfo& info) override
    {
        if (!verbose_)
            return;
        std::string text = info.text;
        // print adds its own line end, so those of the core's text are removed first to avoid
        // blank lines.
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        print("log   " + text);
    }

    void external_pki_cert_request(ClientAPI::ExternalPKICertRequest& req) override
    {
        // Answers with an error, so a profile that relies on an external key gets a clear refusal
        // and not an empty certificate.
        req.error = true;
        req.errorText = "this driver has no external key";
    }
    void external_pki_sign_request(ClientAPI::ExternalPKISignRequest& req) override
    {
        req.error = true;
        req.errorText = "this driver has no external key";
    }

    // --- the tunnel builder: a real platform would configure an interface here; this
    // driver only shows the calls and keeps the tunnel's IPv4 address for its pings.
    bool tun_builder_new() override
    {
        builder("new");
        return true;
    }
    bool tun_builder_set_remote_address(const std::string& address, bool ipv6) override
    {
        builder("remote address " + address + (ipv6 ? " (IPv6)" : ""));
        return true;
    }
    bool tun_builder_add_address(const std::string& address, int prefix_length, const std::string& gateway,
                                 bool ipv6, bool net30) override
    {
        builder("address " + address + "/" + std::to_string(prefix_length) + " gateway " + gateway +
                (net30 ? " net30" : ""));
        // Kept as the source address for pings when the connection info has no IPv4 address. IPv6
        // addresses are only shown, and a later IPv4 address replaces an earlier one.
        if (!ipv6)
            local_ipv4_ = address;
        return true;
    }
    bool tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned int flags) override
    {
        // Wrapped only to get the flags as text; the yes or no for each family comes from the two
        // bool parameters.
        const RedirectGatewayFlags redirect(flags);
        builder(std::string("default route through the tunnel: IPv4 ") + (ipv4 ? "yes" : "no") + ", IPv6 "
                + (ipv6 ? "yes" : "no") + " (redirect flags " + redirect.to_string()
                + ((flags & RedirectGatewayFlags::RG_ENABLE) != 0 ? "" : ": the server asked for no redirect") + ")");
        return true;
    }
    bool tun_builder_add_route(const std::string& address, int prefix_length, int metric, bool ipv6) override
    {
        builder("route " + address + "/" + std::to_string(prefix_length) + " metric " + std::to_string(metric) +
                (ipv6 ? " (IPv6)" : ""));
        return true;
    }
    bool tun_builder_exclude_route(const std::string& address, int prefix_length, int metric, bool ipv6) override
    {
        builder("exclude route " + address + "/" + std::to_string(prefix_length) + " metric " +
                std::to_string(metric) + (ipv6 ? " (IPv6)" : ""));
        return true;
    }
    bool tun_builder_add_dns_server(const std::string& address, bool ipv6) override
    {
        builder("DNS server " + address + (ipv6 ? " (IPv6)" : ""));
        return true;
    }
    bool tun_builder_add_search_domain(const std::string& domain) override
    {
        builder("search domain " + domain);
        return true;
    }
    bool tun_builder_set_mtu(int mtu) override
    {
        builder("MTU " + std::to_string(mtu));
        return true;
    }
    bool tun_builder_set_session_name(const std::string& name) override
    {
        builder("session name " + name);
        return true;
    }

    // Makes the tunnel as a socket pair: the first end is returned to the core, the second is kept
    // to send and receive packets as the platform would. Returns -1 when no pair can be made.
    int tun_builder_establish() override
    {
        int fds[2];
        // Datagram sockets keep packet boundaries, so one send is exactly one packet for the
        // reader; a stream would run packets together.
        if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0)
            return -1;
        // The old pair is closed only after the new one exists. A failure above therefore leaves
        // the old descriptors as they were, and the new numbers cannot equal the old ones.
        close_tunnel();
        core_fd_ = fds[0];
        platform_fd_ = fds[1];
        builder("establish: tunnel descriptor " + std::to_string(fds[0]));
        return fds[0];
    }

    void print(const std::string& line)
    {
        // The time is read before the lock, so waiting for another thread's line is not counted
        // in. The steady clock keeps it unaffected by changes of the system time.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
        const std::lock_guard<std::mutex> lock(print_mutex_);
        std::printf("[%6lld ms] %s\n", static_cast<long long>(ms), line.c_str());
        // Output to a pipe or file is buffered in blocks; flushing shows each event when it
        // happens.
        std::fflush(stdout);
    }

  private:
    void builder(const std::string& what) { print("tunnel builder: " + what); }

    // Can be called repeatedly, from establish and from the destructor: a closed descriptor is set
    // to -1 and skipped next time, so a number the system has reused is not closed by mistake.
    void close_tunnel()
    {
        for (int* fd : {&core_fd_, &platform_fd_})
            if (*fd >= 0)
            {
                ::close(*fd);
                *fd = -1;
            }
    }

    bool verbose_;
    Clock::time_point start_;
    std::mutex mutex_;
    std::mutex print_mutex_;
    std::condition_variable cv_;
    bool connected_ = false;
    bool ended_ = false;
    int core_fd_ = -1;
    int platform_fd_ = -1;
    std::string local_ipv4_;
};

// Writes the high byte first, as network headers need, whatever the host's byte order: 84 becomes
// 0x00 0x54.
void put16(unsigned char* p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// An ICMP echo request as the platform would hand it over: family prefix, IPv4 header,
// ICMP header and payload.
std::vector<unsigned char> echo_request(in_addr src, in_addr dst, std::uint16_t seq)
{
    constexpr std::size_t ip_len = 20, icmp_len = 8;
    // Everything starts as zero. The checksum fields rely on this, since each sum must be computed
    // with its own field at zero.
    std::vector<unsigned char> pkt(TUN_PREFIX_SIZE + ip_len + icmp_len + PING_PAYLOAD, 0);
    unsigned char* fam = pkt.data();
    // The family is a big-endian 32-bit number, so the value 2 sits in the last of the four bytes.
    fam[3] = static_cast<unsigned char>(TUN_FAMILY_IPV4);
    unsigned char* ip = fam + TUN_PREFIX_SIZE;
    // Version 4 in the high half and a header length of 5 words of 4 bytes in the low half, which
    // is 20 bytes without options.
    ip[0] = 0x45;
    put16(ip + 2, static_cast<std::uint16_t>(ip_len + icmp_len + PING_PAYLOAD));
    put16(ip + 4, seq);
    ip[8] = 64;
    ip[9] = 1; // ICMP
    // Both addresses are already in network byte order from inet_pton, so the bytes are copied
    // without swapping.
    std::memcpy(ip + 12, &src, 4);
    std::memcpy(ip + 16, &dst, 4);
    // Must come after all other header fields are set, as a later change would make the sum wrong.
    put16(ip + 10, IPChecksum::checksum(ip, ip_len));
    unsigned char* icmp = ip + ip_len;
    icmp[0] = 8; // echo request
    put16(icmp + 4, PING_IDENT);
    put16(icmp + 6, seq);
    for (std::size_t i = 0; i < PING_PAYLOAD; ++i)
        icmp[icmp_len + i] = static_cast<unsigned char>(i);
    // The ICMP sum covers header and payload, so it is computed last, after the payload has been
    // filled.
    put16(icmp + 2, IPChecksum::checksum(icmp, icmp_len + PING_PAYLOAD));
    return pkt;
}

// True when the datagram is the echo reply to seq.
bool is_echo_reply(const unsigned char* p, std::size_t len, std::uint16_t seq)
{
    // 28 is the shortest IPv4 header plus the ICMP header. This check comes first because the
    // reads below need those bytes.
    if (len < TUN_PREFIX_SIZE + 28 || p[3] != TUN_FAMILY_IPV4)
        return false;
    const unsigned char* ip = p + TUN_PREFIX_SIZE;
    // The length field counts words of 4 bytes: a first byte of 0x46 gives 24. The datagram must
    // then have at least 4 + 24 + 8 = 36 bytes before the ICMP header is read.
    const std::size_t ihl = std::size_t(ip[0] & 0x0F) * 4;
    if ((ip[0] >> 4) != 4 || ip[9] != 1 || ihl < 20 || len < TUN_PREFIX_SIZE + ihl + 8)
        return false;
    const unsigned char* icmp = ip + ihl;
    // Type 0 is an echo reply. The sequence number tells a late reply to an earlier ping from the
    // one awaited.
    return icmp[0] == 0 && ((icmp[4] << 8) | icmp[5]) == PING_IDENT && ((icmp[6] << 8) | icmp[7]) == seq;
}

// Sends one ping and waits for its reply; the round-trip time in ms, or -1.
double ping_once(int fd, in_addr src, in_addr dst, std::uint16_t seq, std::chrono::milliseconds bound)
{
    const auto pkt = echo_request(src, dst, seq);
    const auto sent = Clock::now();
    // Also covers a descriptor of -1: send fails and the ping counts as unanswered.
    if (::send(fd, pkt.data(), pkt.size(), 0) != static_cast<ssize_t>(pkt.size()))
        return -1;
    std::array<unsigned char, 2048> buf{};
    // Fixed once, so other traffic arriving on the tunnel cannot prolong the wait.
    const auto deadline = sent + bound;
    for (auto now = Clock::now(); now < deadline; now = Clock::now())
    {
        pollfd pfd{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // The cast to milliseconds cuts off the fraction: with 0.4 ms left it gives 0, and poll
        // would return at once and spin. Adding 1 makes it wait 1 ms. A timeout or an error goes
        // back to the deadline check.
        if (::poll(&pfd, 1, static_cast<int>(left) + 1) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        // A datagram that is not the awaited reply is dropped and the loop goes on waiting.
        if (n > 0 && is_echo_reply(buf.data(), static_cast<std::size_t>(n), seq))
            return std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    }
    return -1;
}

int usage()
{
    std::cerr << "usage: quor_cli PROFILE [--pings N] [--user U --password P] [--verbose]\n";
    // Keeps wrong arguments apart from a failed run, which gives 1.
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string profile_path, user, password;
    int pings = 4;
    bool verbose = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        // An option that needs a value but stands last matches none of its branches and ends in
        // usage, so argv is not read past its end.
        const bool has_value = i + 1 < argc;
        if (a == "--pings" && has_value)
            pings = std::stoi(argv[++i]);
        else if (a == "--user" && has_value)
            user = argv[++i];
        else if (a == "--password" && has_value)
            password = argv[++i];
        else if (a == "--verbose")
            verbose = true;
        else if (profile_path.empty() && a.rfind("--", 0) != 0)
            profile_path = a;
        else
            return usage();
    }
    // Zero pings is allowed: the run then only tests that the connection comes up.
    if (profile_path.empty() || pings < 0)
        return usage();

    CliClient client(verbose);
    ClientAPI::Config config;
    try
    {
        config.content = read_text_utf8(profile_path);
    }
    catch (const std::exception& e)
    {
        std::cerr << e.what() << "\n";
        return 1;
    }
    // The profile is handed over here, and credentials below, before the thread starts: connect()
    // takes no arguments.
    const ClientAPI::EvalConfig eval = client.eval_config(config);
    if (eval.error)
    {
        std::cerr << "profile refused: " << eval.message << "\n";
        return 1;
    }
    client.print("profile: server " + eval.remoteHost + " port " + eval.remotePort + " " + eval.remoteProto);
    if (!user.empty() || !password.empty())
    {
        ClientAPI::ProvideCreds creds;
        creds.username = user;
        creds.password = password;
        const ClientAPI::Status st = client.provide_creds(creds);
        if (st.error)
        {
            std::cerr << "credentials refused: " << st.message << "\n";
            return 1;
        }
    }

    ClientAPI::Status status;
    // connect() blocks until the connection ends, so it gets its own thread. The thread uses
    // status and client by reference; both are declared before it and outlive it because of the
    // join below.
    std::thread run([&] {
        status = client.connect();
        client.mark_ended();
    });

    int answered = 0;
    // Even when this is false the code goes on to stop() and join(), as the thread may still be
    // trying to connect.
    const bool connected = client.wait_connected(std::chrono::seconds(20));
    if (connected)
    {
        const ClientAPI::ConnectionInfo ci = client.connection_info();
        const auto family = [](const char* name, const std::string& address, const std::string& gateway) {
            if (address.empty())
                return std::string("no ") + name;
            return std::string(name) + " address " + address + (gateway.empty() ? "" : ", gateway " + gateway);
        };
        client.print("connected" + (ci.user.empty() ? std::string() : " as " + ci.user) + " to " + ci.serverHost
                     + (ci.serverIP.empty() || ci.serverIP == ci.serverHost ? "" : " (" + ci.serverIP + ")") + " port "
                     + ci.serverPort + " over " + ci.serverProto + "; tunnel " + ci.tunName + ": "
                     + family("IPv4", ci.vpnIPv4, ci.gatewayIPv4) + "; " + family("IPv6", ci.vpnIPv6, ci.gatewayIPv6));
        in_addr src{}, dst{};
        const std::string local = ci.vpnIPv4.empty() ? client.local_ipv4() : ci.vpnIPv4;
        // inet_pton returns 1 only for a valid address, so an empty text also ends here. No ping
        // is then answered, and the exit status is 1 unless zero pings were asked for.
        if (::inet_pton(AF_INET, local.c_str(), &src) != 1 || ::inet_pton(AF_INET, ci.gatewayIPv4.c_str(), &dst) != 1)
            client.print("no IPv4 tunnel address or gateway to ping");
        else
            for (int seq = 1; seq <= pings; ++seq)
            {
                // The pause stands before every ping but the first, so none is added after the
                // last.
                if (seq > 1)
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                // The sequence field has 16 bits, so 65537 is sent as 1; the reply is compared
                // with the same shortened value and still matches.
                const double rtt = ping_once(client.platform_fd(), src, dst, static_cast<std::uint16_t>(seq),
                                             std::chrono::milliseconds(2000));
                if (rtt < 0)
                    client.print("ping " + ci.gatewayIPv4 + " seq=" + std::to_string(seq) + ": no reply");
                else
                {
                    ++answered;
                    char line[128];
                    std::snprintf(line, sizeof line, "ping %s seq=%d: reply in %.3f ms", ci.gatewayIPv4.c_str(), seq,
                                  rtt);
                    client.print(line);
                }
            }
        const ClientAPI::TransportStats ts = client.transport_stats();
        client.print("transport: " + std::to_string(ts.bytesOut) + " bytes out, " + std::to_string(ts.bytesIn) +
                     " bytes in");
    }
    client.print("disconnecting");
    // The order matters: stop() lets connect() return, join() waits for that, and only then may
    // status be read, since the other thread writes it without a lock.
    client.stop();
    run.join();
    client.print(std::string("connect() returned: ") + (status.error ? "error " + status.status + " " + status.message
                                                                      : "ok"));
    // connected is tested as well because with zero pings the two counts are equal even without a
    // connection.
    return connected && answered == pings ? 0 : 1;
}
