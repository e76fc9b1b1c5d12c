// Loopback round trips through the UDP and TCP transports against a bare asio socket loop
// doing the same work, in the same run: send one 1,400-byte packet, the echo server on
// its own thread sends it back, receive it; repeat. TCP carries the 2-byte length prefix
// in both. Reported per benchmark: items_per_second (packets round-tripped), allocs/pkt
// (heap allocations per packet in steady state; aim 0), and after the table the time
// ratio transport / bare (packets per second ratio = 1 / that; aim >= 0.85).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/write.hpp>
#include <functional>

#include "core/transport/tcp_transport.hpp"
#include "core/transport/udp_transport.hpp"
#include "tests/support/transport/echo_servers.hpp"
#include "tests/support/transport/transport_fixture.hpp"

#include "bench/bench_support.hpp"

namespace {

using namespace quor;

constexpr std::size_t PACKET = 1400;
constexpr const char* LOOPBACK = "127.0.0.1";

// An echo server running on a thread of its own for the benchmark's duration.
template <typename Server>
class EchoThread
{
  public:
    EchoThread() : work_(asio::make_work_guard(loop_)), server_(std::make_unique<Server>(loop_, LOOPBACK))
    {
        thread_ = std::thread([this] { loop_.run(); });
    }
    ~EchoThread()
    {
        asio::post(loop_, [this] {
            server_.reset();
            work_.reset();
        });
        thread_.join();
    }
    unsigned short port() const { return port_; }

  private:
    asio::io_context loop_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::unique_ptr<Server> server_;
    unsigned short port_ = server_->port();
    std::thread thread_;
};

// Counts what arrives and nothing else, so the parent adds no cost of its own.
class CountingParent : public TransportClientParent
{
  public:
    void transport_recv(BufferAllocated&) override { ++received; }
    void transport_needs_send() override {}
    void transport_error(Error::Type, const std::string&) override { failed = true; }
    void proxy_error(Error::Type, const std::string&) override { failed = true; }
    bool transport_is_vpn_protocol() override { return true; }
    void transport_pre_resolve() override {}
    void transport_wait_proxy() override {}
    void transport_wait() override {}
    void transport_connecting() override { connected = true; }
    bool is_keepalive_enabled() const override { return false; }
    void disable_keepalive(unsigned int&, unsigned int&) override {}

    std::size_t received = 0;
    bool connected = false;
    bool failed = false;
};

template <typename Config, typename Server>
void through_transport(benchmark::State& state, Protocol::Type proto)
{
    EchoThread<Server> echo;
    asio::io_context loop;
    const auto busy = asio::make_work_guard(loop); // run_one waits instead of finding no work
    CountingParent parent;
    Frame::Ptr frame = test::test_frame();
    typename Config::Ptr config = Config::new_obj();
    config->remote_list = test::one_remote(LOOPBACK, echo.port(), proto);
    config->frame = frame;
    config->stats.reset(new SessionStats());
    TransportClient::Ptr transport = config->new_transport_client_obj(loop, &parent);
    transport->transport_start();
    while (!parent.connected && !parent.failed)
        loop.run_one();
    if (parent.failed)
    {
        state.SkipWithError("transport failed to connect");
        return;
    }

    const std::string payload(PACKET, 'p');
    const Frame::Context& ctx = (*frame)[Frame::CTX_ENCRYPT];
    BufferAllocated buf;
    const auto round_trip = [&] {
        ctx.prepare(buf);
        buf.write(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
        const std::size_t before = parent.received;
        if (!transport->transport_send(buf))
            return false;
        while (parent.received == before && !parent.failed)
            loop.run_one();
        return !parent.failed;
    };
    for (int i = 0; i < 64; ++i) // warm the free lists, slots and handler memory
        round_trip();

    bench::AllocCounter allocs;
    for (auto _ : state)
        if (!round_trip())
        {
            state.SkipWithError("transport failed");
            break;
        }
    allocs.report(state);
    state.SetItemsProcessed(state.iterations());
    transport->stop();
}

void BM_UdpTransport(benchmark::State& state)
{
    through_transport<UDPTransport::ClientConfig, test::UdpEchoServer>(state, Protocol::UDPv4);
}

void BM_TcpTransport(benchmark::State& state)
{
    through_transport<TCPTransport::ClientConfig, test::TcpEchoServer>(state, Protocol::TCPv4);
}

// The same round trip on a bare connected UDP socket: one send, one asynchronous receive.
void BM_UdpBare(benchmark::State& state)
{
    EchoThread<test::UdpEchoServer> echo;
    asio::io_context loop;
    const auto busy = asio::make_work_guard(loop); // run_one waits instead of finding no work
    asio::ip::udp::socket socket(loop);
    socket.connect(asio::ip::udp::endpoint(asio::ip::make_address(LOOPBACK), echo.port()));
    std::vector<unsigned char> out(PACKET, 'p'), in(2048);
    const auto round_trip = [&] {
        socket.send(asio::buffer(out));
        bool done = false;
        socket.async_receive(asio::buffer(in), [&](const std::error_code&, std::size_t) { done = true; });
        while (!done)
            loop.run_one();
    };
    for (int i = 0; i < 64; ++i)
        round_trip();
    bench::AllocCounter allocs;
    for (auto _ : state)
        round_trip();
    allocs.report(state);
    state.SetItemsProcessed(state.iterations());
}

// The same round trip on a bare TCP socket: the prefixed packet written, read back whole.
void BM_TcpBare(benchmark::State& state)
{
    EchoThread<test::TcpEchoServer> echo;
    asio::io_context loop;
    const auto busy = asio::make_work_guard(loop); // run_one waits instead of finding no work
    asio::ip::tcp::socket socket(loop);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address(LOOPBACK), echo.port()));
    socket.set_option(asio::ip::tcp::no_delay(true));
    std::vector<unsigned char> out(PACKET + 2, 'p'), in(4096);
    out[0] = static_cast<unsigned char>(PACKET >> 8);
    out[1] = static_cast<unsigned char>(PACKET & 0xFF);
    std::size_t have = 0;
    bool done = false;
    std::function<void(const std::error_code&, std::size_t)> on_read = [&](const std::error_code& error,
                                                                           std::size_t n) {
        have += n;
        if (error || have >= out.size())
            done = true;
        else
            socket.async_read_some(asio::buffer(in.data() + have, in.size() - have), std::ref(on_read));
    };
    const auto round_trip = [&] {
        done = false;
        have = 0;
        asio::async_write(socket, asio::buffer(out), [](const std::error_code&, std::size_t) {});
        socket.async_read_some(asio::buffer(in), std::ref(on_read));
        while (!done)
            loop.run_one();
    };
    for (int i = 0; i < 64; ++i)
        round_trip();
    bench::AllocCounter allocs;
    for (auto _ : state)
        round_trip();
    allocs.report(state);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_UdpBare)->UseRealTime();
BENCHMARK(BM_UdpTransport)->UseRealTime();
BENCHMARK(BM_TcpBare)->UseRealTime();
BENCHMARK(BM_TcpTransport)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return quor::bench::run_with_ratios(
        argc, argv,
        {{"BM_UdpTransport/real_time", "BM_UdpBare/real_time"}, {"BM_TcpTransport/real_time", "BM_TcpBare/real_time"}});
}
