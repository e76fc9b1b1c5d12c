// UDP transport: the shared connect steps, then datagrams read in turns and sent singly or
// held for a burst.
#include "core/transport/udp_transport.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <asio/post.hpp>

#include "core/foundation/log.hpp"
#include "core/transport/udp_batch_io.hpp"

namespace quor::UDPTransport {

// Carries packets as UDP datagrams: Client hands its socket to a Link, which does the reading and
// writing. A turn of the Link's receive loop drops empty and oversized datagrams and passes the
// others to udp_read_handler, which checks the source before the parent sees them. Outgoing
// packets go straight to the socket, or wait in held_ between a hold and a release. The parent may
// stop the link from inside a callback, so halt_ is tested again after callbacks, and pending
// handlers keep the Link alive through their own Ptr.
TransportClient::Ptr ClientConfig::new_transport_client_obj(asio::io_context& io_context, TransportClientParent* parent)
{
    return TransportClient::Ptr(new Client(io_context, this, parent));
}

// ---- link

Link::Link(asio::ip::udp::socket& socket, Client* read_handler, const Frame::Context& frame_context,
           SessionStats::Ptr stats)
    : socket_(socket), read_handler_(read_handler), frame_context_(frame_context), stats_(std::move(stats))
{}

void Link::start(int receive_width, bool coalesce)
{
    // At least one slot must exist, because coalesced receives also deliver through slots_[0]. A
    // setting of 0 gives 1 slot and 200 gives 64.
    const int width = std::clamp(receive_width, 1, UdpBatchIO::MAX_BATCH);
    for (int i = 0; i < width; ++i)
        slots_.push_back(std::make_unique<PacketFrom>());
    segmenting_ = UdpBatchIO::can_segment(socket_.native_handle());
    // A non-null coalesced_ is also the switch receive_turn looks at; if the kernel declines, it
    // stays null and the slots are read in batches.
    if (coalesce && UdpBatchIO::enable_coalescing(socket_.native_handle()))
        coalesced_ = std::make_unique_for_overwrite<unsigned char[]>(UdpBatchIO::MAX_COALESCED);
    wait_readable();
}

// The pending wait is not cancelled here: its handler finds halt_ set and returns. A second call
// does nothing.
void Link::stop() noexcept
{
    if (halt_)
        return;
    // What the session sent before it stopped still goes out, as it would have unheld.
    send_held();
    holding_ = false;
    halt_ = true;
}

void Link::wait_readable()
{
    if (halt_)
        return;
    // Waits for readiness without reading, so no buffer is tied up meanwhile. After an error no
    // new wait is started.
    socket_.async_wait(asio::ip::udp::socket::wait_read, [self = Ptr(this)](const std::error_code& error) {
        if (!self->halt_ && !error)
            self->receive_turn();
    });
}

void Link::receive_turn()
{
    std::array<UdpBatchIO::Inbound, UdpBatchIO::MAX_BATCH> in{};
    bool begun = false;
    const int width = coalesced_ ? 1 : int(slots_.size());
    int budget = RECEIVE_TURN_LIMIT;
    while (!halt_ && budget > 0)
    {
        // The last call asks for no more than the budget has left: with 48 slots, a busy turn
        // reads 48 and then 16.
        const int n = std::min(width, budget);
        if (coalesced_)
            in[0] = {coalesced_.get(), UdpBatchIO::MAX_COALESCED, slots_[0]->sender.data(),
                     socklen_t(slots_[0]->sender.capacity())};
        else
        {
            // One byte more than a packet may hold, when the buffer has it: a datagram
            // that fills it is too large and is dropped whole rather than delivered cut
            // short.
            const std::size_t payload = frame_context_.payload();
            for (int i = 0; i < n; ++i)
            {
                PacketFrom& slot = *slots_[std::size_t(i)];
                frame_context_.prepare(slot.buf);
                in[std::size_t(i)] = {slot.buf.data(), std::min(payload + 1, slot.buf.remaining()),
                                      slot.sender.data(), socklen_t(slot.sender.capacity())};
            }
        }
        const int got = UdpBatchIO::receive(socket_.native_handle(), in.data(), n);
        // Failures are charged to the budget too, so a socket that keeps failing cannot hold the
        // turn beyond 64 tries.
        if (got < 0)
        {
            // A failed receive (a refused port reported by the peer's host, say) takes
            // the error off the socket; the datagrams behind it are read next.
            --budget;
            continue;
        }
        // Announced with the first datagrams only, so a wakeup that finds nothing stays invisible
        // to the parent.
        if (got > 0 && !begun)
        {
            begun = true;
            read_handler_->udp_read_burst_begin();
        }
        for (int i = 0; i < got && !halt_; ++i)
        {
            // One buffer may hold more datagrams than the budget has left: 40 of them with 1 left
            // gives -39, which ends the loop just as 0 does.
            if (coalesced_)
                budget -= deliver_coalesced(in[0]);
            else
            {
                deliver(*slots_[std::size_t(i)], in[std::size_t(i)].size, in[std::size_t(i)].from_size);
                --budget;
            }
        }
        if (got < n)
        {
            if (begun && !halt_)
                read_handler_->udp_read_burst_end();
            // The socket is empty: the next datagram makes it readable again.
            wait_readable();
            return;
        }
    }
    if (begun && !halt_)
        read_handler_->udp_read_burst_end();
    // The limit was reached and more may be waiting. Posting, rather than looping, lets handlers
    // already queued run first.
    if (!halt_)
        asio::post(socket_.get_executor(), [self = Ptr(this)] {
            if (!self->halt_)
                self->receive_turn();
        });
}

void Link::deliver(PacketFrom& slot, std::size_t bytes, std::size_t from_size)
{
    if (bytes == 0)
        return;
    // With a payload of 1500 the slot offers 1501 bytes: a datagram of 1501 reports 1501, and one
    // of 2000 is cut and reports 1502. Both are dropped here.
    if (bytes > frame_context_.payload())
    {
        stats_->error(Error::BUFFER_ERROR);
        return;
    }
    slot.buf.set_size(bytes);
    // The kernel wrote the address bytes directly into sender; the endpoint must learn their
    // length before it is compared with the server's.
    slot.sender.resize(from_size);
    stats_->inc_stat(SessionStats::BYTES_IN, bytes);
    stats_->inc_stat(SessionStats::PACKETS_IN, 1);
    read_handler_->udp_read_handler(slot);
}

// A buffer of 3000 bytes with segment 1400 yields datagrams of 1400, 1400 and 200 and returns 3.
// They share the one sender address the receive stored in the first slot.
int Link::deliver_coalesced(const UdpBatchIO::Inbound& in)
{
    PacketFrom& slot = *slots_[0];
    int count = 0;
    UdpBatchIO::each_datagram(in, [&](const unsigned char* data, std::size_t size) {
        ++count;
        // each_datagram cannot be broken off, so after a halt the rest are counted but not
        // delivered.
        if (halt_)
            return;
        if (size <= frame_context_.payload())
        {
            // Prepared again for each datagram, since the parent receives this buffer by non-const
            // reference and may have altered it.
            frame_context_.prepare(slot.buf);
            if (size > slot.buf.remaining())
                size = frame_context_.payload() + 1; // counted as too large below
            else
                std::memcpy(slot.buf.data(), data, size);
        }
        deliver(slot, size, in.from_size);
    });
    return count;
}

int Link::do_send(const Buffer& buf, const asio::ip::udp::endpoint* endpoint)
{
    if (halt_)
        return -1;
    // A held slot stores no address, so a packet with an explicit endpoint is sent at once even
    // during a hold.
    if (holding_ && !endpoint)
    {
        BufferAllocated& slot = next_held();
        frame_context_.prepare(slot);
        if (buf.size() > slot.remaining())
            slot.init(buf.c_data(), buf.size(), 0);
        else
            slot.write(buf.c_data(), buf.size());
        // This 0 means held, not sent: a later failure shows only in the log and the statistics.
        return 0;
    }
    std::error_code error;
    const auto bytes = asio::buffer(buf.c_data(), buf.size());
    const std::size_t wrote = endpoint ? socket_.send_to(bytes, *endpoint, 0, error) : socket_.send(bytes, 0, error);
    if (error)
    {
        QUOR_LOG("UDP send exception: " << error.message());
        stats_->error(Error::NETWORK_SEND_ERROR);
        return error.value();
    }
    stats_->inc_stat(SessionStats::BYTES_OUT, wrote);
    stats_->inc_stat(SessionStats::PACKETS_OUT, 1);
    if (wrote != buf.size())
    {
        QUOR_LOG("UDP partial send error");
        stats_->error(Error::NETWORK_SEND_ERROR);
        return -2;
    }
    return 0;
}

int Link::send_taking(BufferAllocated& buf)
{
    if (halt_ || !holding_)
        return do_send(buf, nullptr);
    // The slot's old storage can be given away because its packet was already passed to the kernel
    // or dropped; clear() then removes that packet's stale contents.
    next_held().swap(buf);
    buf.clear();
    return 0;
}

// With 8 packets held, the ninth request sends them all and returns slot 0, so the index stays in
// range.
BufferAllocated& Link::next_held() noexcept
{
    if (held_count_ == HOLD_LIMIT)
        send_held();
    return held_[held_count_++];
}

void Link::release_sends() noexcept
{
    holding_ = false;
    if (!halt_)
        send_held();
}

void Link::send_held() noexcept
{
    if (held_count_ == 0)
        return;
    std::array<UdpBatchIO::Outbound, HOLD_LIMIT> out{};
    const int count = int(held_count_);
    // These entries point into held_ without copying, so no slot may be refilled until the loop
    // below has finished.
    for (int i = 0; i < count; ++i)
        out[std::size_t(i)] = {held_[std::size_t(i)].c_data(), held_[std::size_t(i)].size()};
    held_count_ = 0;
    const int fd = socket_.native_handle();
    int next = 0;
    while (next < count)
    {
        // May take only part: if 5 of 8 leave, the next pass starts at index 5. It can also clear
        // segmenting_, which then stays off for later bursts.
        const int sent = UdpBatchIO::send_segmented(fd, out.data() + next, count - next, segmenting_);
        if (sent > 0)
        {
            for (int i = next; i < next + sent; ++i)
                stats_->inc_stat(SessionStats::BYTES_OUT, out[std::size_t(i)].size);
            stats_->inc_stat(SessionStats::PACKETS_OUT, SessionStats::count_t(sent));
            next += sent;
        }
        else if (sent == -EAGAIN || sent == -EWOULDBLOCK || sent == -EINTR)
        {
            // A full socket buffer holds the sender up, as a single send would.
            pollfd writable{fd, POLLOUT, 0};
            ::poll(&writable, 1, -1);
        }
        else
        {
            // The first datagram left failed: it alone is lost, the others still go.
            count_send_error(-sent);
            ++next;
        }
    }
}

// Building the log text can throw, and this runs under noexcept callers; the error is counted even
// if logging fails.
void Link::count_send_error(int err) noexcept
{
    try
    {
        QUOR_LOG("UDP send exception: " << std::error_code(err, std::system_category()).message());
    }
    catch (...)
    {
    }
    stats_->error(Error::NETWORK_SEND_ERROR);
}

// ---- client

Client::Client(asio::io_context& io_context, ClientConfig* config, TransportClientParent* parent)
    : ConnectingClient(io_context, config, parent, Error::UDP_CONNECT_ERROR)
{}

Client::~Client()
{
    // Called here because once the base destructor runs, virtual calls no longer reach this
    // class's halt_link.
    stop();
}

void Client::transport_start()
{
    if (!impl_)
        start_lookup_or_connect(nullptr);
}

void Client::reset_align_adjust(std::size_t align_adjust)
{
    if (impl_)
        impl_->reset_align_adjust(align_adjust);
}

void Client::server_endpoint_info(std::string& host, std::string& port, std::string& proto, std::string& ip_addr) const
{
    const IP::Addr addr = server_endpoint_addr();
    host = server_host_;
    port = server_port_;
    proto = std::string("UDP") + IP::Addr::version_string_static(addr.version());
    ip_addr = addr.to_string();
}

Protocol Client::transport_protocol() const
{
    return Protocol(server_endpoint_.address().is_v4() ? Protocol::UDPv4 : Protocol::UDPv6);
}

void Client::link_up()
{
    impl_.reset(new Link(socket_, this, (*config_->frame)[Frame::CTX_UDP_READ], config_->stats));
    // Starting only arms a wait, so the parent hears transport_connecting before any datagram is
    // delivered.
    impl_->start(config_->parallel_reads, config_->coalesced_reads);
    parent_->transport_connecting();
}

void Client::halt_link()
{
    // The link is kept after stopping: later sends reach it, get -1 and are reported as false.
    if (impl_)
        impl_->stop();
}

void Client::udp_read_handler(PacketFrom& slot)
{
    // Address and port must both match unless any source is accepted. A rejected datagram has
    // already been counted as received.
    if (config_->accept_any_source || slot.sender == server_endpoint_)
        parent_->transport_recv(slot.buf);
    else
        config_->stats->error(Error::BAD_SRC_ADDR);
}

} // namespace quor::UDPTransport
