// Two protocol engines in one process, a client and a server-mode engine, joined by
// hand: every packet one sends is kept in a list the test passes on (or drops, or
// alters). The TLS session is a pass-through stand-in, so the tests see the reliable
// layer, key method 2 and the data channel without a certificate handshake; the data
// channel itself is the real one.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "core/foundation/frame.hpp"
#include "core/crypto/mbedtls_crypto_api.hpp"
#include "core/protocol/crypto_dc_select.hpp"
#include "core/protocol/proto_context.hpp"
#include "tests/crypto/crypto_test_helpers.hpp"
#include "tests/protocol/counting_stats.hpp"
#include "tests/protocol/wrap_fixtures.hpp"

namespace quor::test {

using Bytes = std::vector<unsigned char>;

inline Bytes bytes_of(const Buffer& b)
{
    return Bytes(b.c_data(), b.c_data() + b.size());
}

// TLS that is not: cleartext written becomes the "ciphertext" records unchanged, in
// records of at most record_size bytes, and received records become cleartext. With
// record_reads, a read ends at the end of a received record, as a real TLS library's
// does; otherwise a read takes whatever has arrived.
class PassThroughTLS : public SSLAPI
{
  public:
    explicit PassThroughTLS(std::size_t record_size, bool record_reads = false)
        : record_size_(record_size), record_reads_(record_reads)
    {}

    void start_handshake() override { started = true; }
    ssize_t write_cleartext_unbuffered(const void* data, std::size_t size) override
    {
        const auto* p = static_cast<const unsigned char*>(data);
        std::size_t done = 0;
        while (done < size)
        {
            const std::size_t n = std::min(record_size_, size - done);
            BufferPtr rec(new BufferAllocated(n + 256, BufferFlags::GROWABLE));
            rec->init_headroom(128);
            rec->write(p + done, n);
            out.push_back(rec);
            done += n;
        }
        return static_cast<ssize_t>(size);
    }
    ssize_t read_cleartext(void* data, std::size_t capacity) override
    {
        if (in.empty())
            return SSLConst::RETRY_LATER;
        if (close_notify)
            return SSLConst::PEER_CLOSED;
        std::size_t n = std::min(capacity, in.size());
        if (record_reads_ && !records_.empty())
            n = std::min(n, records_.front());
        std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n), static_cast<unsigned char*>(data));
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
        for (std::size_t left = n; left > 0 && !records_.empty();)
        {
            const std::size_t take = std::min(left, records_.front());
            left -= take;
            records_.front() -= take;
            if (records_.front() == 0)
                records_.pop_front();
        }
        return static_cast<ssize_t>(n);
    }
    bool read_cleartext_ready() const override { return !in.empty(); }
    void write_ciphertext(const BufferPtr& buf) override { write_ciphertext_unbuffered(buf->c_data(), buf->size()); }
    void write_ciphertext_unbuffered(const unsigned char* data, std::size_t size) override
    {
        in.insert(in.end(), data, data + size);
        if (size > 0)
            records_.push_back(size);
    }
    bool read_ciphertext_ready() const override { return !out.empty(); }
    BufferPtr read_ciphertext() override
    {
        BufferPtr b = out.front();
        out.pop_front();
        return b;
    }
    std::string ssl_handshake_details() const override { return "pass-through"; }
    bool export_keying_material(const std::string&, unsigned char*, std::size_t) override { return false; }
    bool did_full_handshake() override { return true; }
    const AuthCert::Ptr& auth_cert() const override { return cert_; }
    void mark_no_cache() override {}

    bool started = false;
    bool close_notify = false;
    std::deque<BufferPtr> out;
    std::deque<unsigned char> in;

  private:
    std::size_t record_size_;
    bool record_reads_;
    std::deque<std::size_t> records_; // sizes of the received records not yet read
    AuthCert::Ptr cert_;
};

class PassThroughFactory : public SSLFactoryAPI
{
  public:
    PassThroughFactory(Mode::Type mode, std::size_t record_size, bool record_reads = false)
        : mode_(mode), record_size_(record_size), record_reads_(record_reads)
    {}
    SSLAPI::Ptr ssl() override { return SSLAPI::Ptr(new PassThroughTLS(record_size_, record_reads_)); }
    SSLAPI::Ptr ssl(const std::string*, const std::string*) override { return ssl(); }
    const Mode& mode() const override { return mode_; }

  private:
    Mode mode_;
    std::size_t record_size_;
    bool record_reads_;
};

struct EngineSetup
{
    ControlWrap::Mode wrap = ControlWrap::PLAIN;
    CryptoAlgs::Type cipher = CryptoAlgs::AES_256_GCM;
    CryptoAlgs::Type digest = CryptoAlgs::SHA256;
    Protocol protocol = Protocol(Protocol::UDPv4);
    std::size_t record_size = 4096;
    bool record_reads = false; // see PassThroughTLS
    bool defer_data_channel = false;
};

inline ProtoContext::Config::Ptr make_config(const EngineSetup& setup, bool server, Time* clock,
                                             const SessionStats::Ptr& stats)
{
    ProtoContext::Config::Ptr c(new ProtoContext::Config());
    c->frame = frame_init(true, 0, 1250, false);
    c->tls_factory.reset(new PassThroughFactory(server ? Mode::SERVER : Mode::CLIENT, setup.record_size, setup.record_reads));
    c->prf_factory.reset(new CryptoTLSPRFFactory());
    c->rng.reset(new FakeRandom(true, server ? "server rng" : "client rng"));
    c->prng.reset(new FakeRandom(true, server ? "server prng" : "client prng"));
    c->clock = clock;
    c->data_channel.set_factory(CryptoDCFactory::Ptr(new CryptoDCSelect<MbedTLSCryptoAPI>(c->frame, stats, c->prng)));
    c->data_channel.set_cipher(setup.cipher);
    c->data_channel.set_digest(setup.digest);
    c->reliable_window = 4;
    c->max_ack_list = 4;
    c->handshake_window = Time::Duration::seconds(60);
    c->renegotiate = Time::Duration::seconds(3600);
    c->expire = Time::Duration::seconds(7200);
    // What the settings derive: 5 s for 64-bit block ciphers, else 60 s.
    const bool bs64 = setup.cipher == CryptoAlgs::BF_CBC || setup.cipher == CryptoAlgs::DES_CBC
                      || setup.cipher == CryptoAlgs::DES_EDE3_CBC;
    c->become_primary = Time::Duration::seconds(bs64 ? 5 : 60);
    c->tls_timeout = Time::Duration::seconds(1);
    c->keepalive_ping = Time::Duration::seconds(8);
    c->keepalive_timeout = Time::Duration::seconds(40);
    c->defer_data_channel = setup.defer_data_channel;
    c->protocol = setup.protocol;
    if (setup.wrap != ControlWrap::PLAIN)
    {
        c->tls_key = make_static_key();
        if (setup.wrap == ControlWrap::TLS_AUTH)
        {
            c->tls_auth_context = CryptoControlHMACFactory().new_obj(CryptoAlgs::SHA1);
            c->key_direction = server ? 0 : 1;
        }
        else
        {
            c->tls_crypt_context = CryptoTLSCryptFactory().new_obj(CryptoAlgs::SHA256, CryptoAlgs::AES_256_CTR);
            c->tls_crypt_v2 = setup.wrap == ControlWrap::TLS_CRYPT_V2;
            if (c->tls_crypt_v2 && !server)
            {
                const Bytes wkc(300, 0xC7);
                c->wkc.init(wkc.data(), wkc.size(), 0);
            }
        }
    }
    return c;
}

// An engine whose wire and control messages are lists.
class TestEngine : public ProtoContext
{
  public:
    TestEngine(const EngineSetup& setup, bool server, Time* clock) : TestEngine(make_config(setup, server, clock, nullptr))
    {}

    explicit TestEngine(const Config::Ptr& c) : TestEngine(c, CountingStats::Ptr(new CountingStats)) {}

    void control_net_send(const Buffer& packet) override { wire.push_back(bytes_of(packet)); }
    void control_recv(BufferPtr&& message) override
    {
        messages.push_back(read_control_string(*message));
        // An owner that ends the attempt on this message, as a client session does on
        // "HALT": it takes the engine's keys out of service.
        if (!end_on.empty() && messages.back() == end_on)
            disconnect(Error::CLIENT_HALT);
    }
    void active() override { ++active_calls; }

    // A received packet as the session passes it in: classified, then handled.
    bool receive(const Bytes& packet)
    {
        BufferAllocated buf;
        (*conf().frame)[Frame::CTX_UDP_READ].prepare(buf);
        buf.write(packet.data(), packet.size());
        PacketType type(buf, *this);
        bool ret = false;
        if (type.is_control())
        {
            ret = control_net_recv(type, std::move(buf));
            flush(true);
        }
        else if (type.is_data())
        {
            ret = data_decrypt(type, buf);
            if (!buf.empty())
                tun.push_back(bytes_of(buf));
            flush(false);
        }
        else
            ++undefined;
        return ret;
    }

    Bytes encrypt(const Bytes& payload)
    {
        BufferAllocated buf;
        (*conf().frame)[Frame::CTX_TUN_READ].prepare(buf);
        buf.write(payload.data(), payload.size());
        data_encrypt(buf);
        return bytes_of(buf);
    }

    std::deque<Bytes> wire;
    std::vector<std::string> messages;
    std::string end_on; // see control_recv
    std::vector<Bytes> tun;
    int active_calls = 0;
    int undefined = 0;

    CountingStats& counting;

    using ProtoContext::keepalive_expire;
    using ProtoContext::keepalive_xmit;
    using ProtoContext::peer_session_id;
    using ProtoContext::session_id;

  private:
    TestEngine(const Config::Ptr& c, const CountingStats::Ptr& stats) : ProtoContext(c, stats), counting(*stats) {}
};

// A client and a server engine on one clock, with the wire between them by hand.
struct EnginePair
{
    explicit EnginePair(const EngineSetup& setup = EngineSetup())
        : client(make_config(setup, false, &now, nullptr)), server(make_config(setup, true, &now, nullptr))
    {
        now = Time(Time::prec * 1000);
        client.reset();
        server.reset();
        client.set_protocol(setup.protocol);
        server.set_protocol(setup.protocol);
        server.start();
        client.start();
        client.flush(true);
    }

    // Moves every packet each side has sent to the other until nothing moves.
    void pump(int max_rounds = 50)
    {
        for (int i = 0; i < max_rounds && (!client.wire.empty() || !server.wire.empty()); ++i)
        {
            while (!client.wire.empty())
            {
                Bytes p = client.wire.front();
                client.wire.pop_front();
                // The server unwraps the tls-crypt-v2 client key before anything else;
                // this test server has the key already and only takes WKc off.
                if (!p.empty() && (p[0] >> 3) == ProtoContext::OP_RESET_CLIENT_V3 && p.size() > wkc_size)
                    p.resize(p.size() - wkc_size);
                server.receive(p);
            }
            while (!server.wire.empty())
            {
                Bytes p = server.wire.front();
                server.wire.pop_front();
                client.receive(p);
            }
        }
    }

    void advance(Time::Duration d)
    {
        now += d;
        client.housekeeping();
        server.housekeeping();
    }

    static constexpr std::size_t wkc_size = 300;
    Time now;
    TestEngine client;
    TestEngine server;
};

} // namespace quor::test
