// Fuzzes the client engine's receive side with whole packets, before the handshake and
// after it (reached deterministically against the test server peer), in every
// control-channel wrapping. Packets are either taken raw or wrapped by the peer first,
// so that the fuzzer also reaches what lies behind the HMAC and the decryption.
//   byte 0: mode = (byte0 & 7) % 5 (plain, tls-auth, tls-crypt, tls-crypt-v2 with SHA1
//           tls-auth as the fifth); bit 3: after the handshake; bit 4: wrap every
//           control packet with the peer
//   then records: a 2-byte big-endian length and that many bytes (at most 1,400). A raw
//   record is the packet itself; a wrapped record is the opcode byte and the rest
//   (acknowledgements, message id, payload). Every fourth record moves the clock by a
//   second and runs the engine's housekeeping.
// A handshake costs as much as thousands of packets, so each of the ten starting points
// (mode x before/after the handshake) is made once per process and every input runs on a
// copy of it in a forked child (see forked_run.hpp).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/forked_run.hpp"
#include "tests/support/protocol/peer_session.hpp"

using namespace quor;
using namespace quor::test;

namespace {

constexpr std::size_t MAX_RECORD = 1400;

SessionSetup setup_for(unsigned int mode)
{
    SessionSetup setup;
    switch (mode)
    {
    case 0: setup.wrap = ControlWrap::PLAIN; break;
    case 1: setup.wrap = ControlWrap::TLS_AUTH; break;
    case 2: setup.wrap = ControlWrap::TLS_CRYPT; break;
    case 3: setup.wrap = ControlWrap::TLS_CRYPT_V2; break;
    default:
        setup.wrap = ControlWrap::TLS_AUTH;
        setup.tls_auth_digest = CryptoAlgs::SHA256;
        setup.cipher = CryptoAlgs::AES_256_CBC;
        break;
    }
    return setup;
}

constexpr unsigned int MODES = 5;

// The starting points, made on first use; a child uses its copy and destroys it.
std::unique_ptr<PeerSession>& prepared(unsigned int mode, bool established)
{
    static std::unique_ptr<PeerSession> made[MODES][2];
    std::unique_ptr<PeerSession>& s = made[mode][established ? 1 : 0];
    if (!s)
    {
        s = std::make_unique<PeerSession>(setup_for(mode));
        if (established)
        {
            if (!s->handshake())
                __builtin_trap(); // the fixture itself must always get there
        }
        else
            s->open();
    }
    return s;
}

void feed(PeerSession& s, const std::uint8_t* data, std::size_t size, bool wrap)
{
    std::size_t pos = 1;
    for (int n = 0; pos + 2 <= size; ++n)
    {
        std::size_t len = (std::size_t(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        if (len > size - pos)
            len = size - pos;
        if (len > MAX_RECORD)
            len = MAX_RECORD;
        BufferAllocated packet;
        if (wrap && len > 0)
        {
            try
            {
                packet = s.peer->forge_control(data[pos], data + pos + 1, len - 1);
            }
            catch (const std::exception&)
            {
                pos += len;
                continue;
            }
        }
        else
        {
            (*s.client_config->frame)[Frame::CTX_UDP_READ].prepare(packet);
            packet.write(data + pos, len);
        }
        pos += len;
        s.client_recv(std::move(packet));
        if (n % 4 == 3)
            s.advance(Time::Duration::seconds(1));
        if (!s.client_error.empty())
            break; // the attempt is over, as the session would end it
    }
    // Whatever state the engine is in, its own traffic with the peer stays well-formed.
    s.run([] { return false; }, 8);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const unsigned int flags = data[0];
    std::unique_ptr<PeerSession>& s = prepared((flags & 7) % MODES, (flags & 8) != 0);
    quor::fuzz::run_forked([&] {
        feed(*s, data, size, (flags & 16) != 0);
        s.reset(); // the teardown is fuzzed too, and the leak check sees a clean heap
    });
    return 0;
}
