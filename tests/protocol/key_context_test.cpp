// Key contexts: data limits, control-message limits and order, renegotiation started by
// the server or by a nearing packet-id wrap, TCP strictness, close notify, MTU overhead,
// and the data path's drops.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "tests/protocol/engine_fixture.hpp"
#include "tests/support/test_helpers.hpp"
#include "tests/support/tls/tls_test_peer.hpp"

namespace quor::test {
namespace {

using KC = ProtoContext::KeyContext;
using Duration = Time::Duration;

// ---- DataLimit

TEST(DataLimit, ComponentStartsThenExhaustsOnce)
{
    struct Row
    {
        int line;
        std::uint32_t limit;
        unsigned int add;
        DataLimit::State result;
    };
    // One component, rows applied in order.
    const Row rows[] = {
        {1, 100, 0, DataLimit::NONE},      // nothing yet
        {2, 100, 150, DataLimit::STARTED}, // started, even past the limit
        {3, 100, 1, DataLimit::EXHAUSTED}, // exhaustion seen on the next add
        {4, 100, 1, DataLimit::NONE},      // and only once
    };
    DataLimit::Component c;
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.line);
        c.limit = r.limit;
        EXPECT_EQ(c.add(r.add), r.result);
    }
    DataLimit::Component never;
    never.limit = 0;
    never.add(1);
    EXPECT_EQ(never.add(0xFFFFFFF0u), DataLimit::NONE); // a limit of 0 is never reached
}

TEST(DataLimit, ExhaustedSendSideWaitsForPeerData)
{
    DataLimit d;
    EXPECT_EQ(d.add(DataLimit::ENCRYPT, 48000000), DataLimit::STARTED);
    EXPECT_EQ(d.add(DataLimit::ENCRYPT, 1), DataLimit::NONE); // exhausted, but peer silent
    EXPECT_EQ(d.add(DataLimit::DECRYPT, 10), DataLimit::EXHAUSTED);
    EXPECT_EQ(d.add(DataLimit::DECRYPT, 10), DataLimit::NONE);

    DataLimit r;
    EXPECT_EQ(r.add(DataLimit::DECRYPT, 48000000), DataLimit::STARTED);
    EXPECT_EQ(r.add(DataLimit::DECRYPT, 1), DataLimit::EXHAUSTED);
    EXPECT_EQ(error_of([&] { r.component(static_cast<DataLimit::Mode>(2)); }), "DataLimit::Component: unknown mode");
}

// ---- control messages

TEST(ControlMessages, SizeLimitAndEarlyOrder)
{
    EnginePair pair;
    // Written before the key is active: sent in order once it is.
    pair.client.write_control_string("PUSH_REQUEST");
    pair.client.write_control_string(std::string("second\0", 7));
    EXPECT_EQ(error_of([&] { pair.client.write_control_string(std::string(65536, 'x')); }),
              "proto_error: app_send: sent control message is too large");
    pair.pump();
    ASSERT_TRUE(pair.client.data_channel_ready());
    pair.pump();
    EXPECT_EQ(pair.server.messages, std::vector<std::string>({"PUSH_REQUEST", "second"}));
    // 65,535 characters and the zero make 65,536 bytes: accepted.
    EXPECT_NO_THROW(pair.client.write_control_string(std::string(65535, 'y')));
    EXPECT_EQ(ProtoContext::read_control_string(BufferAllocated(reinterpret_cast<const unsigned char*>("ab\0"), 3, 0)),
              "ab");
}

TEST(ControlMessages, WithoutPrimaryKey)
{
    Time now(1);
    TestEngine e(EngineSetup(), false, &now);
    EXPECT_EQ(error_of([&] { e.write_control_string("x"); }),
              "proto_error: select_control_send_context: no primary key");
    EXPECT_EQ(error_of([&] { e.start(); }), "proto_error: start: no primary key");
    BufferAllocated buf;
    EXPECT_EQ(error_of([&] { e.data_encrypt(buf); }), "proto_error: data_encrypt: no primary key");
}

TEST(ControlMessages, CloseNotifyEndsTheAttempt)
{
    EnginePair pair;
    pair.pump();
    ASSERT_TRUE(pair.client.data_channel_ready());
    static_cast<PassThroughTLS&>(*pair.client.primary_key()->tls()).close_notify = true;
    pair.server.write_control_string("bye");
    pair.server.flush(true);
    try
    {
        pair.pump();
        FAIL() << "no error";
    }
    catch (const ErrorCode& e)
    {
        EXPECT_EQ(e.code(), Error::CLIENT_HALT);
        EXPECT_STREQ(e.what(), "SSL Close Notify received");
    }
    EXPECT_TRUE(pair.client.invalidated());
    EXPECT_EQ(pair.client.counting.count(Error::SSL_ERROR), 1u);
}

// The owner ends the attempt on "HALT" (a client session stops and takes its engine's
// keys out of service); a "PUSH_REPLY" that came in the same receive pass - in the same
// TLS record, or in the next record when a late packet releases both - must not reach
// it, or a halted session would still build a tunnel.
TEST(ControlMessages, NothingReachesTheOwnerOnceAMessageHasEndedTheAttempt)
{
    const std::string push = "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0";
    for (const bool same_record : {true, false})
    {
        SCOPED_TRACE(same_record ? "same record" : "consecutive records");
        EngineSetup setup;
        setup.record_reads = true;
        EnginePair pair(setup);
        pair.client.end_on = "HALT";
        pair.pump();
        ASSERT_TRUE(pair.client.data_channel_ready());
        if (same_record)
            pair.server.write_control_string("HALT" + std::string(1, '\0') + push);
        else
        {
            pair.server.write_control_string("HALT");
            pair.server.write_control_string(push);
        }
        pair.server.flush(true);
        if (!same_record)
        {
            // The first packet comes late: its arrival releases both records at once.
            ASSERT_EQ(pair.server.wire.size(), 2u);
            std::swap(pair.server.wire[0], pair.server.wire[1]);
        }
        pair.pump();
        EXPECT_EQ(pair.client.messages, std::vector<std::string>{"HALT"});
        EXPECT_TRUE(pair.client.invalidated());
    }
}

// ---- renegotiation

TEST(Renegotiation, StartedByTheServer)
{
    EnginePair pair;
    pair.pump();
    ASSERT_TRUE(pair.client.data_channel_ready());
    // The server's primary reaches a key limit after its become-primary time.
    for (int i = 0; i < 61; ++i)
    {
        pair.advance(Duration::seconds(1));
        pair.pump();
    }
    pair.server.primary_key()->schedule_key_limit_renegotiation();
    for (int i = 0; i < 70; ++i)
    {
        pair.advance(Duration::seconds(1));
        pair.pump();
        pair.server.receive(pair.client.encrypt({1}));
        pair.client.receive(pair.server.encrypt({2}));
    }
    ASSERT_NE(pair.client.primary_key(), nullptr);
    EXPECT_EQ(pair.client.primary_key()->key_id(), 1u);
    EXPECT_TRUE(pair.client.primary_key()->is_active());
    EXPECT_FALSE(pair.client.invalidated());
}

TEST(Renegotiation, ByDecryptedBytesOn64BitCipher)
{
    EngineSetup setup;
    setup.cipher = CryptoAlgs::BF_CBC;
    setup.digest = CryptoAlgs::SHA1;
    LogCatcher log;
    EnginePair pair(setup);
    pair.pump();
    ASSERT_TRUE(pair.client.data_channel_ready());
    EXPECT_TRUE(log.contains("Per-Key Data Limit: 48000000/48000000"));
    for (int i = 0; i < 6; ++i) // become_primary is 5 s for a 64-bit cipher: past it
    {
        pair.advance(Duration::seconds(1));
        pair.pump();
    }
    KC& key = *pair.client.primary_key();
    key.data_limit_add(DataLimit::DECRYPT, 48000000);
    key.data_limit_add(DataLimit::DECRYPT, 1);
    key.data_limit_add(DataLimit::DECRYPT, 1000);
    EXPECT_EQ(pair.client.counting.count(Error::N_KEY_LIMIT_RENEG), 1u);
    EXPECT_EQ(key.scheduled_event_type(), KC::EV_RENEGOTIATE);
    EXPECT_EQ(key.scheduled_event_time(), pair.now + Duration::seconds(1));
}

// The real data channel, with one thing added: the test can make a key behave as if it
// had already sent nearly 2^32 packets. Carrying that many for real is out of reach, so
// a second send packet id, moved on with every packet the real instance protects and
// started where the test says, stands for the real one's count.
class WrapNearingInstance : public CryptoDCInstance
{
  public:
    using Ptr = RCPtr<WrapNearingInstance>;

    explicit WrapNearingInstance(CryptoDCInstance::Ptr real) : real_(std::move(real)) {}

    // As if `last` ids had been given out on this key.
    void skip_to(PacketID::id_type last) { pid_.skip_to(last); }

    bool encrypt(BufferAllocated& buf, long now, const unsigned char* header_v2) override
    {
        const bool real_warning = real_->encrypt(buf, now, header_v2);
        if (!buf.empty())
            pid_.next(now);
        return real_warning || pid_.wrap_warning();
    }
    Error::Type decrypt(BufferAllocated& buf, long now, const unsigned char* header_v2) override
    {
        return real_->decrypt(buf, now, header_v2);
    }
    unsigned int defined() const override { return real_->defined(); }
    void init_cipher(StaticKey&& encrypt_key, StaticKey&& decrypt_key) override
    {
        real_->init_cipher(std::move(encrypt_key), std::move(decrypt_key));
    }
    void init_hmac(StaticKey&& encrypt_key, StaticKey&& decrypt_key) override
    {
        real_->init_hmac(std::move(encrypt_key), std::move(decrypt_key));
    }
    void init_pid(int send_form, int recv_mode, int recv_form, const char* recv_name, int recv_unit,
                  const SessionStats::Ptr& recv_stats) override
    {
        real_->init_pid(send_form, recv_mode, recv_form, recv_name, recv_unit, recv_stats);
    }
    void init_remote_peer_id(int id) override { real_->init_remote_peer_id(id); }
    bool consider_compression(const CompressContext& comp_ctx) override
    {
        return real_->consider_compression(comp_ctx);
    }
    void explicit_exit_notify() override { real_->explicit_exit_notify(); }
    void rekey(RekeyType type) override { real_->rekey(type); }

  private:
    struct Counter : PacketIDSend
    {
        void skip_to(PacketID::id_type last) { id_ = last; }
    };

    CryptoDCInstance::Ptr real_;
    Counter pid_;
};

// Hands out the real family's instances wrapped, and keeps each key's for the test.
class WrapNearingFactory : public CryptoDCFactory
{
  public:
    using Ptr = RCPtr<WrapNearingFactory>;

    explicit WrapNearingFactory(CryptoDCFactory::Ptr real) : real_(std::move(real)) {}

    CryptoDCContext::Ptr new_obj(CryptoAlgs::Type cipher, CryptoAlgs::Type digest,
                                 CryptoAlgs::KeyDerivation key_derivation) override
    {
        return new Context(real_->new_obj(cipher, digest, key_derivation), instances);
    }

    std::map<unsigned int, WrapNearingInstance::Ptr> instances; // by key id, the newest

  private:
    class Context : public CryptoDCContext
    {
      public:
        Context(CryptoDCContext::Ptr real, std::map<unsigned int, WrapNearingInstance::Ptr>& instances)
            : real_(std::move(real)), instances_(instances)
        {}
        CryptoDCInstance::Ptr new_obj(unsigned int key_id) override
        {
            WrapNearingInstance::Ptr i(new WrapNearingInstance(real_->new_obj(key_id)));
            instances_[key_id] = i;
            return i;
        }
        Info crypto_info() override { return real_->crypto_info(); }
        std::size_t encap_overhead() const override { return real_->encap_overhead(); }

      private:
        CryptoDCContext::Ptr real_;
        std::map<unsigned int, WrapNearingInstance::Ptr>& instances_;
    };

    CryptoDCFactory::Ptr real_;
};

// AES-GCM has no byte limit: only the packet id can ask for the next key here.
TEST(Renegotiation, SendPacketIdNearingTheWrapStartsTheNextKeyOnce)
{
    EnginePair pair;
    const Time made = pair.now; // key 0 is made as the pair starts
    ProtoContext::Config& c = pair.client.conf();
    WrapNearingFactory::Ptr dc(new WrapNearingFactory(c.data_channel.factory()));
    c.data_channel.set_factory(dc);
    pair.pump();
    ASSERT_TRUE(pair.client.data_channel_ready());
    for (int i = 0; i < 61; ++i) // past the become-primary time
    {
        pair.advance(Duration::seconds(1));
        pair.pump();
    }
    KC& key0 = *pair.client.primary_key();
    ASSERT_EQ(key0.key_id(), 0u);
    ASSERT_TRUE(dc->instances.count(0));
    const Time regular = key0.scheduled_event_time();
    EXPECT_EQ(regular, made + c.renegotiate);

    // Two more ids stay below the warning; the third reaches it.
    dc->instances[0]->skip_to(PacketIDSend::WRAP_WARNING_ID - 3);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(pair.server.receive(pair.client.encrypt({1, 2, 3})));
    EXPECT_EQ(pair.client.counting.count(Error::N_KEY_LIMIT_RENEG), 0u);
    EXPECT_EQ(key0.scheduled_event_time(), regular);

    ASSERT_TRUE(pair.server.receive(pair.client.encrypt({4, 5, 6})));
    EXPECT_EQ(pair.client.counting.count(Error::N_KEY_LIMIT_RENEG), 1u);
    EXPECT_EQ(key0.scheduled_event_type(), KC::EV_RENEGOTIATE);
    EXPECT_EQ(key0.scheduled_event_time(), pair.now + Duration::seconds(1));
    pair.server.receive(pair.client.encrypt({7})); // every later packet warns too
    EXPECT_EQ(pair.client.counting.count(Error::N_KEY_LIMIT_RENEG), 1u);

    // A second later the client sends its soft reset; the new key takes over.
    pair.advance(Duration::seconds(1));
    EXPECT_TRUE(std::any_of(pair.client.wire.begin(), pair.client.wire.end(),
                            [](const Bytes& p) { return (p[0] >> 3) == ProtoContext::OP_SOFT_RESET; }));
    for (int i = 0; i < 70; ++i)
    {
        pair.pump();
        pair.advance(Duration::seconds(1));
        pair.server.receive(pair.client.encrypt({8}));
        pair.client.receive(pair.server.encrypt({9}));
    }
    ASSERT_NE(pair.client.primary_key(), nullptr);
    EXPECT_EQ(pair.client.primary_key()->key_id(), 1u);
    EXPECT_FALSE(pair.client.invalidated());
    EXPECT_EQ(pair.client.counting.count(Error::N_KEY_LIMIT_RENEG), 1u);
}

// ---- TCP strictness

TEST(Tcp, DishonestControlPacketKillsTheKeyOverTcpOnly)
{
    for (Protocol::Type proto : {Protocol::UDPv4, Protocol::TCPv4})
    {
        SCOPED_TRACE(proto);
        EngineSetup setup;
        setup.protocol = Protocol(proto);
        setup.wrap = ControlWrap::TLS_AUTH;
        EnginePair pair(setup);
        Bytes bad = pair.client.wire.front();
        bad.back() ^= 1; // HMAC no longer matches
        pair.server.receive(bad);
        EXPECT_EQ(pair.server.counting.count(Error::HMAC_ERROR), 1u);
        EXPECT_EQ(pair.server.invalidated(), proto == Protocol::TCPv4);
    }
}

TEST(Tcp, TamperedDataPacketKillsTheKeyOverTcpOnly)
{
    for (Protocol::Type proto : {Protocol::UDPv4, Protocol::TCPv4})
    {
        SCOPED_TRACE(proto);
        EngineSetup setup;
        setup.protocol = Protocol(proto);
        EnginePair pair(setup);
        pair.pump();
        Bytes p = pair.client.encrypt({1, 2, 3});
        const Bytes good = p;
        p.back() ^= 1;
        EXPECT_FALSE(pair.server.receive(p));
        EXPECT_EQ(pair.server.counting.count(Error::DECRYPT_ERROR), 1u);
        EXPECT_EQ(pair.server.invalidated(), proto == Protocol::TCPv4);
        if (proto == Protocol::UDPv4)
        {
            EXPECT_TRUE(pair.server.receive(good));
            EXPECT_FALSE(pair.server.receive(good)); // replayed
            EXPECT_EQ(pair.server.counting.count(Error::REPLAY_ERROR), 1u);
        }
    }
}

// ---- keepalive and timers

TEST(Keepalive, NoPingBeforeActiveButTheTimeMoves)
{
    EnginePair pair; // client reset sent, nothing delivered
    pair.client.wire.clear();
    pair.now += Duration::seconds(8);
    pair.client.housekeeping();
    // Only the retransmitted reset goes out, no ping.
    for (const Bytes& p : pair.client.wire)
        EXPECT_EQ(p[0], 0x38);
    EXPECT_EQ(pair.client.keepalive_xmit, pair.now + Duration::seconds(8));
}

TEST(Keepalive, NextHousekeepingIsTheEarliestTimer)
{
    EnginePair pair;
    // The client's reset is unacknowledged: retransmission in 1 s is the earliest.
    EXPECT_EQ(pair.client.next_housekeeping(), pair.now + Duration::seconds(1));
    pair.pump();
    ASSERT_TRUE(pair.client.data_channel_ready());
    // Nothing in flight: the ping in 8 s.
    EXPECT_EQ(pair.client.next_housekeeping(), pair.now + Duration::seconds(8));
    pair.client.disconnect(Error::KEEPALIVE_TIMEOUT);
    EXPECT_EQ(pair.client.next_housekeeping(), Time()); // an invalid primary: at once
}

// ---- MTU overhead

TEST(Mssfix, EffectiveValueFromTheOverheads)
{
    struct Row
    {
        Protocol::Type proto;
        bool mtu;
        unsigned int effective;
        const char* line;
    };
    const Row rows[] = {
        {Protocol::UDPv4, false, 1426, "MTU mssfix=1450 crypto_encap=24 transport_encap=0"},
        {Protocol::UDPv4, true, 1398, "MTU mssfix=1450 crypto_encap=24 transport_encap=28"},
        {Protocol::TCPv4, true, 1384, "transport_encap=42"},
        {Protocol::UDPv6, true, 1378, "transport_encap=48"},
        {Protocol::TCPv6, true, 1364, "transport_encap=62"},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.line);
        EngineSetup setup;
        setup.protocol = Protocol(r.proto);
        LogCatcher log;
        EnginePair pair(setup);
        for (TestEngine* e : {&pair.client, &pair.server})
        {
            e->conf().use_data_v2 = true;
            e->conf().mss_parms.mssfix = 1450;
            e->conf().mss_parms.mtu = r.mtu;
        }
        pair.pump();
        ASSERT_TRUE(pair.client.data_channel_ready());
        EXPECT_EQ(pair.client.conf().effective_mssfix, r.effective);
        EXPECT_TRUE(log.contains(r.line)) << log.text;
    }
}

} // namespace
} // namespace quor::test

namespace quor::test {
namespace {

// Damaged copies of a real session's packets, in every wrapping mode, before and after
// the handshake: the engine may refuse or raise, but never crashes or reads past a
// packet (the sanitizer build watches the latter).
TEST(Robustness, DamagedPacketsInEveryMode)
{
    std::mt19937 rng(7);
    for (ControlWrap::Mode mode :
         {ControlWrap::PLAIN, ControlWrap::TLS_AUTH, ControlWrap::TLS_CRYPT, ControlWrap::TLS_CRYPT_V2})
    {
        SCOPED_TRACE(mode);
        EngineSetup setup;
        setup.wrap = mode;
        EnginePair pair(setup);
        std::vector<Bytes> seen;
        for (int round = 0; round < 30; ++round)
        {
            for (const Bytes& p : pair.server.wire)
                seen.push_back(p);
            pair.pump(1);
            if (pair.client.data_channel_ready())
                seen.push_back(pair.server.encrypt({1, 2, 3, 4, 5}));
        }
        ASSERT_FALSE(seen.empty());
        for (int i = 0; i < 2000; ++i)
        {
            Bytes p = seen[rng() % seen.size()];
            switch (rng() % 4)
            {
            case 0: p.resize(rng() % (p.size() + 1)); break;
            case 1:
                if (!p.empty())
                    p[rng() % p.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
                break;
            case 2:
                if (p.size() > 9)
                    p[9 + rng() % (p.size() - 9)] = static_cast<unsigned char>(rng());
                break;
            default: p.push_back(static_cast<unsigned char>(rng()));
            }
            try
            {
                pair.client.receive(p);
            }
            catch (const std::exception&)
            {
                // Misuse and TLS errors end an attempt; they are allowed here.
            }
        }
    }
}

} // namespace
} // namespace quor::test
