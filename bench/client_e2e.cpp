// The client API end to end against the loopback test server, over UDP on 127.0.0.1
// with AES-256-GCM:
//   Throughput/AES-256-GCM/1400  1,400-byte IPv4 ICMP echo requests go into the tunnel
//                  descriptor (a socket pair with the 4-byte family prefix, as the
//                  platform's tunnel would hand them over) with a bounded window in
//                  flight; the server answers each through the tunnel and the replies
//                  are read back from the descriptor.
//                    e2e_pps        round trips per second (= packets/s each way)
//                    MBps_each_way  IP payload megabytes per second, each way
//                    crypto_pps     the client's own data-channel work on the same
//                                   packets (encrypt one, decrypt one) alone, measured
//                                   in this run just before and just after the pump
//                    ratio          e2e_pps / crypto_pps (aim >= 0.8)
//                    ratio_4op      e2e_pps against all four data-channel operations
//                                   of a round trip (both ends, both directions)
//                    cpu_cores      process CPU time / wall time while pumping (the
//                                   server thread and this program's descriptor side
//                                   run in this process too)
//                    client_cpu_us  CPU time of the thread running connect() per round
//                                   trip, against client_crypto_us, its crypto alone:
//                    cpu_ratio      client_crypto_us / client_cpu_us, the ratio the
//                                   client would reach with a core of its own; it tells
//                                   the client's own overhead apart from the machine's
//                                   scheduling and the loopback's system calls
//                    server_cpu_us, pump_cpu_us  the other two threads, per round trip
//   ConnectTime/UDP   connect() called → CONNECTED event, a fresh client each time
//                     (aim: median < 50 ms on loopback).
//   MemoryPerConnection/UDP   resident set growth of this process (/proc/self/statm)
//                     with N more clients connected and one packet through each,
//                     divided by N; the server runs in a child process so that only the
//                     client side is counted. A first connection made beforehand keeps
//                     one-time costs (tables, certificates, pools) out of the figure; the
//                     thread each connect() needs is part of it.
// Everything is bounded: every wait has a time-out and a watchdog ends the program if a
// run ever exceeds WATCHDOG.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QuorVPNTunnel/Sources/VPNClient/library/vpncli.hpp"
#include "core/crypto/mbedtls_crypto_api.hpp"
#include "core/crypto/mbedtls_random.hpp"
#include "core/foundation/frame.hpp"
#include "core/protocol/crypto_dc_select.hpp"
#include "core/protocol/packet_id.hpp"
#include "core/protocol/static_key.hpp"
#include "tests/support/server/icmp_echo.hpp"
#include "tests/support/server/loopback_server.hpp"

namespace {

using namespace quor;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Defaults keep the whole program well under 30 seconds.
constexpr std::size_t PACKET_SIZE = 1400; // IP packet size through the tunnel
constexpr std::size_t WINDOW = 32;        // packets in flight through the tunnel
constexpr milliseconds PUMP_WARMUP{300};  // not counted
constexpr milliseconds PUMP_TIME{3000};   // counted
constexpr milliseconds CRYPTO_TIME{400};  // each of the two baseline runs
constexpr milliseconds LOSS_TIMEOUT{200}; // no reply for this long: the window is lost
constexpr int CONNECT_ITERATIONS = 20;
constexpr int MEMORY_CONNECTIONS = 16;
constexpr milliseconds CONNECT_BOUND{10000}; // any one connect
constexpr milliseconds STOP_BOUND{5000};     // any one connect() to return after stop()
constexpr auto WATCHDOG = std::chrono::seconds(120);

constexpr std::size_t TUN_PREFIX = 4;
constexpr unsigned char TUN_FAMILY_IPV4 = 2;
constexpr std::uint16_t ECHO_ID = 0x4245;
const unsigned char HEADER_V2[4] = {0x48, 0x00, 0x00, 0x00}; // DATA_V2, key 0, peer id 0

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double thread_cpu_seconds(clockid_t clock)
{
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0)
        return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double cpu_seconds()
{
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::size_t resident_bytes()
{
    std::ifstream in("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * std::size_t(::sysconf(_SC_PAGESIZE));
}

// ---- the application side of the client API

class BenchClient : public ClientAPI::VPNClient
{
  public:
    BenchClient() = default;
    ~BenchClient() override
    {
        finish(STOP_BOUND);
        for (int fd : {tun_fd_, platform_fd_})
            if (fd >= 0)
                ::close(fd);
    }
    BenchClient(const BenchClient&) = delete;
    BenchClient& operator=(const BenchClient&) = delete;

    // Evaluates the profile and runs connect() on a thread of its own.
    bool start(const std::string& profile)
    {
        ClientAPI::Config config;
        config.content = profile;
        if (eval_config(config).error)
            return false;
        thread_ = std::thread([this] {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                connect_called_ = Clock::now();
            }
            status_ = connect();
            const std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            cv_.notify_all();
        });
        return true;
    }

    // True once CONNECTED came within the bound.
    bool wait_connected(milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, bound, [this] { return connected_ || ended_; });
        return connected_;
    }

    // connect() called → CONNECTED.
    Clock::duration connect_time()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return connected_at_ - connect_called_;
    }

    // Stops and joins. A connect() that does not return within the bound is a fault of
    // its own: the run ends there rather than wait without end or free what that
    // thread still uses.
    void finish(milliseconds bound)
    {
        if (!thread_.joinable())
            return;
        stop();
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, bound, [this] { return ended_; }))
        {
            std::fprintf(stderr, "bench_client_e2e: connect() did not return within %lld ms of stop()\n",
                         static_cast<long long>(bound.count()));
            std::_Exit(3);
        }
        lock.unlock();
        thread_.join();
    }

    int platform_fd() const { return platform_fd_; }

    // CPU time of the thread that runs connect(): the client's whole event loop.
    double run_thread_cpu_seconds()
    {
        clockid_t clock{};
        if (!thread_.joinable() || ::pthread_getcpuclockid(thread_.native_handle(), &clock) != 0)
            return 0;
        return thread_cpu_seconds(clock);
    }

    // ---- hooks
    bool pause_on_connection_timeout() override { return false; }
    void event(const ClientAPI::Event& ev) override
    {
        if (ev.name != "CONNECTED")
            return;
        const std::lock_guard<std::mutex> lock(mutex_);
        connected_at_ = Clock::now();
        connected_ = true;
        cv_.notify_all();
    }
    void log(const ClientAPI::LogInfo&) override {}
    void external_pki_cert_request(ClientAPI::ExternalPKICertRequest& req) override
    {
        req.error = true;
        req.errorText = "no external key";
    }
    void external_pki_sign_request(ClientAPI::ExternalPKISignRequest& req) override
    {
        req.error = true;
        req.errorText = "no external key";
    }

    // ---- the tunnel builder: everything accepted, the descriptor is a socket pair
    bool tun_builder_new() override { return true; }
    bool tun_builder_set_remote_address(const std::string&, bool) override { return true; }
    bool tun_builder_add_address(const std::string&, int, const std::string&, bool, bool) override { return true; }
    bool tun_builder_reroute_gw(bool, bool, unsigned int) override { return true; }
    bool tun_builder_add_route(const std::string&, int, int, bool) override { return true; }
    bool tun_builder_exclude_route(const std::string&, int, int, bool) override { return true; }
    bool tun_builder_add_dns_server(const std::string&, bool) override { return true; }
    bool tun_builder_add_search_domain(const std::string&) override { return true; }
    bool tun_builder_set_mtu(int) override { return true; }
    bool tun_builder_set_session_name(const std::string&) override { return true; }
    int tun_builder_establish() override
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0)
            return -1;
        // Room for the window both ways (a datagram socket pair queues few datagrams
        // by default; the byte budget is what these raise).
        const int size = 1 << 20;
        for (int fd : fds)
        {
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        for (int fd : {tun_fd_, platform_fd_})
            if (fd >= 0)
                ::close(fd);
        tun_fd_ = fds[0];
        platform_fd_ = fds[1];
        return tun_fd_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::thread thread_;
    ClientAPI::Status status_;
    Clock::time_point connect_called_{}, connected_at_{};
    bool connected_ = false;
    bool ended_ = false;
    int tun_fd_ = -1;      // the client's end; the client does not close it
    int platform_fd_ = -1; // ours
};

// ---- packets through the descriptor

// 1,400-byte echo requests with their family prefix, sequence numbers 0..n-1.
std::vector<std::vector<unsigned char>> echo_requests(std::size_t n)
{
    constexpr std::size_t IP_ICMP_HEADERS = 28;
    std::vector<std::vector<unsigned char>> out;
    for (std::size_t i = 0; i < n; ++i)
    {
        const std::vector<unsigned char> ip =
            test::icmp_echo_request("10.8.0.2", "10.8.0.1", ECHO_ID, std::uint16_t(i), PACKET_SIZE - IP_ICMP_HEADERS);
        std::vector<unsigned char> framed(TUN_PREFIX, 0);
        framed[3] = TUN_FAMILY_IPV4;
        framed.insert(framed.end(), ip.begin(), ip.end());
        out.push_back(std::move(framed));
    }
    return out;
}

bool is_reply(const unsigned char* p, std::size_t n)
{
    return n == TUN_PREFIX + PACKET_SIZE && p[3] == TUN_FAMILY_IPV4 && p[TUN_PREFIX + 9] == 1
           && p[TUN_PREFIX + 20] == test::icmp::V4_ECHO_REPLY;
}

struct PumpResult
{
    std::uint64_t sent = 0, replies = 0, lost = 0, other = 0;
    double wall = 0, cpu = 0; // the whole process
    double client_cpu = 0;    // the client's connect() thread
    double own_cpu = 0;       // this thread: the descriptor's other end
    bool checked = false;     // the first reply was a well-formed answer to its request
};

// Keeps up to `window` requests in flight for warmup + measure; counts only what the
// measured part sees.
PumpResult pump(int fd, std::size_t window, milliseconds warmup, milliseconds measure, BenchClient* client = nullptr)
{
    const auto requests = echo_requests(64);
    std::array<unsigned char, 4096> buf{};
    PumpResult r;
    std::size_t inflight = 0, next = 0;
    const auto begin = Clock::now();
    const auto measure_from = begin + warmup, end = measure_from + measure;
    auto last_reply = begin;
    bool measuring = false;
    double cpu0 = 0, client0 = 0, own0 = 0;
    for (auto now = begin; now < end; now = Clock::now())
    {
        if (!measuring && now >= measure_from)
        {
            measuring = true;
            cpu0 = cpu_seconds();
            client0 = client ? client->run_thread_cpu_seconds() : 0;
            own0 = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        }
        while (inflight < window)
        {
            const auto& req = requests[next % requests.size()];
            if (::send(fd, req.data(), req.size(), MSG_DONTWAIT) != ssize_t(req.size()))
                break;
            ++next;
            ++inflight;
            r.sent += measuring;
        }
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0)
        {
            if (inflight && Clock::now() - last_reply > LOSS_TIMEOUT)
            {
                r.lost += measuring ? inflight : 0;
                inflight = 0;
                last_reply = Clock::now();
            }
            continue;
        }
        for (;;)
        {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n <= 0)
                break;
            if (!is_reply(buf.data(), std::size_t(n)))
            {
                ++r.other;
                continue;
            }
            if (!r.checked)
            {
                const std::vector<unsigned char> ip(buf.data() + TUN_PREFIX, buf.data() + n);
                const std::uint16_t seq = std::uint16_t((ip[26] << 8) | ip[27]);
                r.checked = test::is_icmp_echo_reply(ip, ECHO_ID, seq);
            }
            inflight -= inflight > 0;
            r.replies += measuring;
            last_reply = Clock::now();
        }
    }
    r.wall = seconds(Clock::now() - measure_from);
    r.cpu = cpu_seconds() - cpu0;
    r.client_cpu = client ? client->run_thread_cpu_seconds() - client0 : 0;
    r.own_cpu = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - own0;
    // Let the last window come home so that the next phase starts clean.
    const auto drain_end = Clock::now() + LOSS_TIMEOUT;
    while (inflight && Clock::now() < drain_end)
    {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 10) > 0)
            while (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0)
                inflight -= inflight > 0;
    }
    return r;
}

// ---- the data-channel crypto alone on the same packets

struct CryptoCost
{
    double client_ns = 0; // client encrypt + client decrypt, per round trip
    double all_ns = 0;    // + server decrypt + server encrypt
    bool ok = false;
};

CryptoCost crypto_alone(milliseconds budget)
{
    Frame::Ptr frame = frame_init(true, 1500, 1250, false);
    SessionStats::Ptr stats(new SessionStats);
    RandomAPI::Ptr prng(new MbedTLSRandom(true));
    CryptoDCSelect<MbedTLSCryptoAPI>::Ptr select(new CryptoDCSelect<MbedTLSCryptoAPI>(frame, stats, prng));
    CryptoDCContext::Ptr ctx =
        select->new_obj(CryptoAlgs::AES_256_GCM, CryptoAlgs::NONE, CryptoAlgs::KeyDerivation::PRF);
    CryptoDCInstance::Ptr client = ctx->new_obj(0), server = ctx->new_obj(0);
    VPNStaticKey block;
    unsigned char k[VPNStaticKey::KEY_SIZE];
    for (std::size_t i = 0; i < sizeof(k); ++i)
        k[i] = static_cast<unsigned char>(i * 7 + 3);
    block.set(k, sizeof(k));
    using K = VPNStaticKey;
    client->init_cipher(block.slice(0), block.slice(K::SLICE_DECRYPT));
    server->init_cipher(block.slice(K::SLICE_INVERSE), block.slice(K::SLICE_DECRYPT | K::SLICE_INVERSE));
    for (auto* inst : {client.get(), server.get()})
        inst->init_pid(PacketID::SHORT_FORM, 0, PacketID::SHORT_FORM, "DATA", 0, stats);

    const std::vector<unsigned char> framed = echo_requests(1)[0];
    const std::vector<unsigned char> ip(framed.begin() + TUN_PREFIX, framed.end());
    constexpr std::size_t BATCH = 32;
    std::vector<BufferAllocated> bufs(BATCH);
    const long now = 1700000000;
    double t_client = 0, t_server = 0;
    std::size_t packets = 0, failures = 0;
    const auto end = Clock::now() + budget;
    bool warm = false;
    while (Clock::now() < end)
    {
        for (auto& b : bufs)
        {
            (*frame)[Frame::CTX_TUN_READ].prepare(b);
            b.write(ip.data(), ip.size());
        }
        const auto t0 = Clock::now();
        for (auto& b : bufs)
            client->encrypt(b, now, HEADER_V2);
        const auto t1 = Clock::now();
        for (auto& b : bufs)
            failures += server->decrypt(b, now, HEADER_V2) != Error::SUCCESS;
        for (auto& b : bufs)
            server->encrypt(b, now, HEADER_V2);
        const auto t3 = Clock::now();
        for (auto& b : bufs)
            failures += client->decrypt(b, now, HEADER_V2) != Error::SUCCESS || b.size() != PACKET_SIZE;
        const auto t4 = Clock::now();
        if (warm) // the first batch gives the work buffers their capacity
        {
            t_client += seconds(t1 - t0) + seconds(t4 - t3);
            t_server += seconds(t3 - t1);
            packets += BATCH;
        }
        warm = true;
    }
    CryptoCost c;
    if (packets == 0 || failures)
        return c;
    c.client_ns = t_client * 1e9 / double(packets);
    c.all_ns = (t_client + t_server) * 1e9 / double(packets);
    c.ok = true;
    return c;
}

// ---- a server in a child process, for the memory figure

class ServerProcess
{
  public:
    // Forks; the child runs a standard loopback server until the parent closes the pipe
    // (or a bound passes) and exits without running this program's exit handlers.
    bool start()
    {
        int port_pipe[2], quit_pipe[2];
        if (::pipe(port_pipe) != 0)
            return false;
        if (::pipe(quit_pipe) != 0)
        {
            ::close(port_pipe[0]);
            ::close(port_pipe[1]);
            return false;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = ::fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0)
        {
            ::close(port_pipe[0]);
            ::close(quit_pipe[1]);
            int code = 0;
            try
            {
                test::LoopbackServer server(test::LoopbackServerConfig::standard());
                server.start();
                const std::uint16_t port = server.udp_port();
                if (::write(port_pipe[1], &port, sizeof port) != sizeof port)
                    code = 1;
                pollfd pfd{quit_pipe[0], POLLIN, 0};
                ::poll(&pfd, 1, int(std::chrono::duration_cast<milliseconds>(WATCHDOG).count()));
                server.stop();
            }
            catch (...)
            {
                code = 1;
            }
            std::_Exit(code);
        }
        ::close(port_pipe[1]);
        ::close(quit_pipe[0]);
        quit_fd_ = quit_pipe[1];
        pollfd pfd{port_pipe[0], POLLIN, 0};
        std::uint16_t port = 0;
        const bool ok = ::poll(&pfd, 1, 10000) > 0 && ::read(port_pipe[0], &port, sizeof port) == sizeof port;
        ::close(port_pipe[0]);
        port_ = port;
        return ok && port != 0;
    }

    ~ServerProcess()
    {
        if (pid_ <= 0)
            return;
        ::close(quit_fd_);
        for (int i = 0; i < 300; ++i)
        {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            std::this_thread::sleep_for(milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    unsigned short port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int quit_fd_ = -1;
    unsigned short port_ = 0;
};

// One request through a connected client's descriptor and its reply back.
bool one_round_trip(BenchClient& c)
{
    const auto req = echo_requests(1)[0];
    if (::send(c.platform_fd(), req.data(), req.size(), MSG_DONTWAIT) != ssize_t(req.size()))
        return false;
    std::array<unsigned char, 4096> buf{};
    const auto end = Clock::now() + milliseconds(2000);
    while (Clock::now() < end)
    {
        pollfd pfd{c.platform_fd(), POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0)
            continue;
        const ssize_t n = ::recv(c.platform_fd(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0 && is_reply(buf.data(), std::size_t(n)))
            return true;
    }
    return false;
}

// ---- results kept for the summary

struct Summary
{
    std::optional<double> ratio, ratio_4op, cpu_ratio, cpu_cores, e2e_pps, mbps, connect_median_ms, kib_per_conn;
} summary;

// ---- benchmarks

void BM_Throughput(benchmark::State& state)
{
    test::LoopbackServer server(test::LoopbackServerConfig::standard());
    server.start();
    BenchClient client;
    if (!client.start(test::client_profile(server.config(), server.udp_port(), false))
        || !client.wait_connected(CONNECT_BOUND))
    {
        client.finish(STOP_BOUND);
        state.SkipWithError("the client did not connect");
        return;
    }
    PumpResult r;
    CryptoCost before, after;
    for (auto _ : state)
    {
        before = crypto_alone(CRYPTO_TIME);
        r = pump(client.platform_fd(), WINDOW, PUMP_WARMUP, PUMP_TIME, &client);
        after = crypto_alone(CRYPTO_TIME);
        state.SetIterationTime(r.wall);
    }
    const ClientAPI::InterfaceStats tun = client.tun_stats();
    client.finish(STOP_BOUND);
    if (!before.ok || !after.ok || !r.checked || !r.replies)
    {
        state.SkipWithError(!r.checked ? "no well-formed echo reply came back" : "the crypto baseline failed");
        return;
    }
    const double pps = double(r.replies) / r.wall;
    const double client_ns = (before.client_ns + after.client_ns) / 2;
    const double all_ns = (before.all_ns + after.all_ns) / 2;
    const double crypto_pps = 1e9 / client_ns;
    state.counters["e2e_pps"] = pps;
    state.counters["MBps_each_way"] = pps * double(PACKET_SIZE) / 1e6;
    state.counters["crypto_pps"] = crypto_pps;
    state.counters["ratio"] = pps / crypto_pps;
    state.counters["ratio_4op"] = pps * all_ns / 1e9;
    state.counters["lost"] = double(r.lost);
    state.counters["tun_drops"] = double(tun.errorsIn);
    state.counters["cpu_cores"] = r.cpu / r.wall;
    // Where the CPU went, per round trip: the client's event loop against its crypto
    // alone, the server thread (the rest of the process), this thread.
    const double trips = double(r.replies);
    state.counters["client_cpu_us"] = r.client_cpu * 1e6 / trips;
    state.counters["client_crypto_us"] = client_ns / 1e3;
    state.counters["cpu_ratio"] = r.client_cpu > 0 ? client_ns / 1e9 * trips / r.client_cpu : 0;
    state.counters["server_cpu_us"] = std::max(0.0, r.cpu - r.client_cpu - r.own_cpu) * 1e6 / trips;
    state.counters["pump_cpu_us"] = r.own_cpu * 1e6 / trips;
    state.SetLabel("window " + std::to_string(WINDOW));
    summary.e2e_pps = pps;
    summary.mbps = pps * double(PACKET_SIZE) / 1e6;
    summary.ratio = pps / crypto_pps;
    summary.ratio_4op = pps * all_ns / 1e9;
    summary.cpu_ratio = r.client_cpu > 0 ? client_ns / 1e9 * trips / r.client_cpu : 0;
    summary.cpu_cores = r.cpu / r.wall;
}
BENCHMARK(BM_Throughput)->Name("Throughput/AES-256-GCM/1400")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ConnectTime(benchmark::State& state)
{
    test::LoopbackServer server(test::LoopbackServerConfig::standard());
    server.start();
    const std::string profile = test::client_profile(server.config(), server.udp_port(), false);
    std::vector<double> ms;
    for (auto _ : state)
    {
        BenchClient client;
        const bool connected = client.start(profile) && client.wait_connected(CONNECT_BOUND);
        const double t = connected ? std::chrono::duration<double, std::milli>(client.connect_time()).count() : 0;
        client.finish(STOP_BOUND);
        if (!connected)
        {
            state.SkipWithError("the client did not connect");
            return;
        }
        ms.push_back(t);
        state.SetIterationTime(t / 1e3);
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    state.counters["median_ms"] = median;
    state.counters["min_ms"] = ms.front();
    state.counters["max_ms"] = ms.back();
    summary.connect_median_ms = median;
}
BENCHMARK(BM_ConnectTime)
    ->Name("ConnectTime/UDP")
    ->Iterations(CONNECT_ITERATIONS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_MemoryPerConnection(benchmark::State& state)
{
    const int n = int(state.range(0));
    ServerProcess server;
    if (!server.start())
    {
        state.SkipWithError("the server process did not start");
        return;
    }
    test::LoopbackServerConfig config = test::LoopbackServerConfig::standard();
    const std::string profile = test::client_profile(config, server.port(), false);
    double per_conn = 0;
    std::size_t rss0 = 0, rss1 = 0;
    for (auto _ : state)
    {
        // The first connection pays the one-time costs.
        auto first = std::make_unique<BenchClient>();
        if (!first->start(profile) || !first->wait_connected(CONNECT_BOUND) || !one_round_trip(*first))
        {
            first->finish(STOP_BOUND);
            state.SkipWithError("the first client did not connect");
            return;
        }
        rss0 = resident_bytes();
        std::vector<std::unique_ptr<BenchClient>> clients;
        bool ok = true;
        for (int i = 0; i < n && ok; ++i)
        {
            clients.push_back(std::make_unique<BenchClient>());
            ok = clients.back()->start(profile);
        }
        for (auto& c : clients)
            ok = ok && c->wait_connected(CONNECT_BOUND) && one_round_trip(*c);
        rss1 = resident_bytes();
        for (auto& c : clients)
            c->finish(STOP_BOUND);
        first->finish(STOP_BOUND);
        if (!ok)
        {
            state.SkipWithError("a client did not connect or answer");
            return;
        }
        per_conn = rss1 > rss0 ? double(rss1 - rss0) / n : 0;
    }
    state.counters["KiB_per_conn"] = per_conn / 1024;
    state.counters["rss_before_MiB"] = double(rss0) / (1 << 20);
    state.counters["rss_with_all_MiB"] = double(rss1) / (1 << 20);
    summary.kib_per_conn = per_conn / 1024;
}
BENCHMARK(BM_MemoryPerConnection)
    ->Name("MemoryPerConnection/UDP")
    ->Arg(MEMORY_CONNECTIONS)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void print_summary()
{
    std::printf("\nsummary (loopback UDP, AES-256-GCM, %zu-byte IP packets, window %zu):\n", PACKET_SIZE, WINDOW);
    if (summary.ratio)
        std::printf("  throughput  %.0f packets/s each way, %.1f MB/s each way; ratio to the client's\n"
                    "              data-channel crypto alone %.2f (aim >= 0.8: %s); to all four operations\n"
                    "              of a round trip %.2f\n",
                    *summary.e2e_pps, *summary.mbps, *summary.ratio, *summary.ratio >= 0.8 ? "met" : "not met",
                    *summary.ratio_4op);
    if (summary.cpu_ratio)
        std::printf("              the client's event loop spent %.2f of its CPU time in that crypto; the\n"
                    "              process kept %.2f cores busy while pumping\n",
                    *summary.cpu_ratio, *summary.cpu_cores);
    if (summary.connect_median_ms)
        std::printf("  connect     median %.1f ms from connect() to CONNECTED (aim < 50 ms: %s)\n",
                    *summary.connect_median_ms, *summary.connect_median_ms < 50 ? "met" : "not met");
    if (summary.kib_per_conn)
        std::printf("  memory      %.0f KiB resident per connection (client side)\n", *summary.kib_per_conn);
}

} // namespace

int main(int argc, char** argv)
{
    // A run that never ends is a fault to report, not to wait for.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, WATCHDOG, [&] { return done; }))
        {
            std::fprintf(stderr, "bench_client_e2e: no end after %lld s; giving up\n",
                         static_cast<long long>(WATCHDOG.count()));
            std::_Exit(3);
        }
    });
    benchmark::Initialize(&argc, argv);
    int code = 0;
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        code = 1;
    else
    {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        print_summary();
    }
    {
        const std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    return code;
}
