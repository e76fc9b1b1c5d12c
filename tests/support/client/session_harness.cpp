// The client session harness.
#include "tests/support/client/session_harness.hpp"

#include <chrono>
#include <memory>

#include "core/client/client_proto_clock.hpp"

namespace quor::test {

// Drives a client session against an in-memory peer without threads or sockets. What the session
// sends goes straight into the peer through the transport factory's callback, while the peer's
// packets wait until pump() delivers them. make() has to run before start(), because it builds
// both the peer and the session. run_until() alternates between polling the loop and pumping, and
// advance() skews the clock before it does the same. Exceptions from starting, looping or
// delivering end up in error, where a later one replaces an earlier one.
SessionHarness::SessionHarness(const SessionSetup& setup)
    : base(setup), events(new RecordingEvents(&journal)),
      transport_factory(new FakeTransportFactory(
          [this](const Buffer& b) {
              if (peer)
                  peer->recv(b);
          },
          &journal)),
      tun_factory(new FakeTunFactory(base.client_config->frame, base.client_stats, &journal))
{
    config = fresh_config(false);
}

SessionHarness::~SessionHarness()
{
    // Timers and posted work hold the session: let them go while the loop still exists.
    if (session)
        session->stop(false);
    try
    {
        // A loop that ran out of work stays stopped, and poll() would then return at once without
        // running the handlers that still hold the session.
        io.restart();
        io.poll();
    }
    catch (const std::exception&)
    {
    }
    session.reset();
}

ClientProto::Session::Config::Ptr SessionHarness::fresh_config(bool relay_mode) const
{
    ClientProto::Session::Config::Ptr c(new ClientProto::Session::Config());
    // A copy, so that the relay flag set next stays out of base.client_config. The constructor
    // fills config this way, so a field changed in base.client_config later reaches make_next()
    // but not make().
    c->proto_context_config.reset(new ProtoContext::Config(*base.client_config));
    c->proto_context_config->relay = relay_mode;
    c->proto_context_options.reset(new ProtoContextOptions());
    c->push_base.reset(new PushOptionsBase());
    c->transport_factory = transport_factory;
    c->tun_factory = tun_factory;
    c->cli_stats = base.client_stats;
    c->cli_events = events;
    return c;
}

ClientProto::Session& SessionHarness::make(bool with_callback)
{
    config->creds = creds;
    // The peer is built from peer_config as it stands now, so settings for it must be in place
    // before make().
    peer = std::make_unique<TestPeer>(base.peer_config, ClientProto::Clock::now_time());
    session.reset(new ClientProto::Session(io, *config, with_callback ? &notify : nullptr));
    return *session;
}

ClientProto::Session::Ptr SessionHarness::make_next(bool relay_mode)
{
    // The new session belongs to the caller; session, and with it start() and halted(), still
    // refers to the one from make().
    ClientProto::Session::Config::Ptr c = fresh_config(relay_mode);
    c->creds = creds;
    return ClientProto::Session::Ptr(new ClientProto::Session(io, *c, &notify));
}

void SessionHarness::start()
{
    try
    {
        session->start();
    }
    catch (const std::exception& e)
    {
        error = e.what();
    }
}

bool SessionHarness::connect()
{
    make();
    start();
    // The wait also ends when the session halts, so the event is checked again to tell success
    // from failure.
    return run_until([this] { return events->has("CONNECTED") || halted(); }) && events->has("CONNECTED");
}

bool SessionHarness::start_awaiting_push_reply()
{
    base.peer_config.push_reply.clear();
    make();
    start();
    return run_until([this] { return count_control("PUSH_REQUEST") >= 1; });
}

std::size_t SessionHarness::count_control(const std::string& msg) const
{
    std::size_t n = 0;
    for (const std::string& m : control_messages())
        n += m == msg ? 1 : 0;
    return n;
}

bool SessionHarness::pump()
{
    if (!peer)
        return false;
    // Moving the peer's clock first lets packets that have just fallen due join this batch.
    peer->advance(ClientProto::Clock::now_time());
    bool moved = false;
    for (BufferAllocated& p : peer->take_outgoing())
    {
        moved = true;
        // Looked up for each packet, since handling one could change the factory's latest
        // transport. Without a transport the packet is dropped but still counts as moved.
        if (FakeTransport* t = transport())
        {
            try
            {
                t->deliver(p);
            }
            catch (const std::exception& e)
            {
                error = e.what();
            }
        }
    }
    return moved;
}

void SessionHarness::poke()
{
    // A timer that is already due makes the reactor look at every timer again, with the
    // clock as it now reads.
    ClientProto::Timer t(io);
    t.expires_at(ClientProto::Clock::time_point::min());
    // Shared with the handler because the wait may give up first: destroying the timer then queues
    // the handler as cancelled, and it runs in a later poll, after this function's locals are
    // gone.
    auto fired = std::make_shared<bool>(false);
    t.async_wait([fired](const asio::error_code&) { *fired = true; });
    for (int i = 0; i < 50 && !*fired; ++i)
    {
        try
        {
            io.restart();
            io.run_one_for(std::chrono::milliseconds(1));
        }
        catch (const std::exception& e)
        {
            error = e.what();
        }
    }
}

bool SessionHarness::run_until(const std::function<bool()>& done, int max_rounds)
{
    for (int i = 0; i < max_rounds && !done(); ++i)
    {
        std::size_t ran = 0;
        try
        {
            io.restart();
            ran = io.poll();
        }
        catch (const std::exception& e)
        {
            error = e.what();
        }
        const bool moved = pump();
        // Real time is spent only when neither side had anything to do. At 1 ms for each idle
        // round, the default 4000 rounds wait roughly four seconds at most.
        if (!ran && !moved)
        {
            try
            {
                io.restart();
                io.run_one_for(std::chrono::milliseconds(1));
            }
            catch (const std::exception& e)
            {
                error = e.what();
            }
        }
    }
    return done();
}

void SessionHarness::run_idle(int rounds)
{
    run_until([] { return false; }, rounds);
}

void SessionHarness::advance(Time::Duration d, Time::Duration step)
{
    while (d.defined())
    {
        // The last step is cut to what remains: 12 s in steps of 5 s gives 5, 5 and 2. The step
        // must be above zero, or d would never shrink.
        const Time::Duration s = d < step ? d : step;
        d = Time::Duration::binary_ms(d.raw() - s.raw());
        ClientProto::Clock::skew(s);
        // The peer's pings and retransmissions of the new time go first, as they would
        // have arrived during the time skipped.
        pump();
        poke();
        run_idle(5);
    }
}

std::vector<unsigned char> SessionHarness::ip_packet(int version, std::size_t size, unsigned char fill)
{
    std::vector<unsigned char> p(size, fill);
    if (version == 6)
    {
        // The version byte is written whatever the size, so size must be at least 1. Length and
        // protocol are set only when a whole header fits.
        p[0] = 0x60;
        if (size >= 40)
        {
            // IPv6 counts only what follows its 40-byte header: a size of 100 stores 60, as bytes
            // 0 and 60.
            p[4] = static_cast<unsigned char>((size - 40) >> 8);
            p[5] = static_cast<unsigned char>(size - 40);
            p[6] = 17; // UDP
        }
    }
    else
    {
        p[0] = 0x45;
        if (size >= 20)
        {
            // IPv4 counts the header too: a size of 300 stores bytes 1 and 44. Addresses and
            // checksum keep the fill byte.
            p[2] = static_cast<unsigned char>(size >> 8);
            p[3] = static_cast<unsigned char>(size);
            p[9] = 17; // UDP
        }
    }
    return p;
}

} // namespace quor::test
