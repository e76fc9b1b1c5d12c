// Fuzzes the receive side of the control-channel wrapping: decapsulate and the
// renegotiation check of plain, tls-auth, tls-crypt and tls-crypt-v2, on raw bytes and on
// packets that a real peer wrapped and the fuzzer then damaged.
//   byte 0: bits 0-1 mode, bit 2 wrap the rest with a peer first, bit 3 also run the
//           renegotiation check
//   when wrapping: byte 1 opcode byte, byte 2 index of a byte to flip (0: none), byte 3
//           the flip mask; the remaining bytes are the rest of the packet
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/foundation/frame.hpp"
#include "core/protocol/control_wrap.hpp"

using namespace quor;

namespace {

struct Link
{
    explicit Link(ControlWrap::Mode mode)
        : frame(frame_init(true, 0, 1250, false)), stats(new SessionStats()), client(config(mode, false)),
          server(config(mode, true))
    {
        client.reset();
        server.reset();
    }

    ControlWrap::Config config(ControlWrap::Mode mode, bool server_side)
    {
        ControlWrap::Config c;
        c.frame = frame;
        c.stats = stats;
        c.server = server_side;
        c.key_direction = server_side ? 0 : 1;
        if (mode == ControlWrap::PLAIN)
            return c;
        unsigned char key[256];
        for (int i = 0; i < 256; ++i)
            key[i] = static_cast<unsigned char>(i * 29 + 7);
        c.tls_key.set(key, sizeof(key));
        if (mode == ControlWrap::TLS_AUTH)
            c.tls_auth_context = CryptoControlHMACFactory().new_obj(CryptoAlgs::SHA1);
        else
            c.tls_crypt_context = CryptoTLSCryptFactory().new_obj(CryptoAlgs::SHA256, CryptoAlgs::AES_256_CTR);
        c.tls_crypt_v2 = mode == ControlWrap::TLS_CRYPT_V2;
        const unsigned char wkc[40] = {1, 2, 3};
        c.wkc.init(wkc, sizeof(wkc), 0);
        return c;
    }

    Frame::Ptr frame;
    SessionStats::Ptr stats;
    ControlWrap client;
    ControlWrap server;
};

Link& link(unsigned int mode)
{
    static Link links[4] = {Link(ControlWrap::PLAIN), Link(ControlWrap::TLS_AUTH), Link(ControlWrap::TLS_CRYPT),
                            Link(ControlWrap::TLS_CRYPT_V2)};
    return links[mode & 3];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const unsigned int flags = data[0];
    Link& l = link(flags);
    ++data;
    --size;

    BufferPtr pkt = (*l.frame)[Frame::CTX_UDP_READ].alloc();
    if (flags & 4)
    {
        if (size < 3)
            return 0;
        const unsigned char op = data[0], flip_at = data[1], flip = data[2];
        pkt->write(data + 3, size - 3 < 2000 ? size - 3 : 2000);
        unsigned char id[8] = {9, 8, 7, 6, 5, 4, 3, 2};
        try
        {
            l.server.gen_head(op, ProtoSessionID(id), *pkt, 1000);
        }
        catch (const std::exception&)
        {
            return 0; // sending refusals are the engine's business, not the receive path's
        }
        if (flip_at && flip_at <= pkt->size())
            pkt->data()[flip_at - 1] ^= flip;
    }
    else
    {
        pkt->write(data, std::min(size, pkt->remaining()));
    }

    if (flags & 8)
    {
        unsigned char own[8] = {1}, peer_bytes[8] = {9, 8, 7, 6, 5, 4, 3, 2};
        ProtoSessionID peer(peer_bytes);
        const std::size_t before = pkt->size();
        l.client.renegotiate_request(*pkt, ProtoSessionID(own), peer, 1000);
        if (pkt->size() != before)
            std::abort(); // the check must not consume the packet
    }

    ControlWrap::Header h;
    Error::Type err;
    if (l.client.decapsulate(*pkt, h, err))
    {
        // Plain mode has no packet ids and no window.
        if (l.client.wrap_mode() != ControlWrap::PLAIN)
            l.client.pid_recv().test_add(h.pid, 1000, true);
        if (err != Error::SUCCESS)
            std::abort();
    }
    else if (!pkt->empty())
    {
        std::abort(); // a dropped packet is always emptied
    }
    return 0;
}
