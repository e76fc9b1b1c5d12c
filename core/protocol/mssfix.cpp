// MSS clamping of TCP SYN segments inside tunnel packets.
#include "core/protocol/mssfix.hpp"

namespace quor {

namespace {
std::uint16_t swap16(std::uint16_t v) noexcept
{
    return static_cast<std::uint16_t>((v >> 8) | (v << 8));
}
} // namespace

void MSSFix::mssfix(Buffer& packet, int mss_fix) noexcept
{
    if (packet.empty())
        return;
    unsigned char* data = packet.data();
    const std::size_t size = packet.size();

    switch (IPCommon::version(data[0]))
    {
    case IPv4Header::VERSION:
    {
        if (size <= IPv4Header::MIN_SIZE)
            return;
        const auto* iph = reinterpret_cast<const IPv4Header*>(data);
        if (iph->protocol != IPCommon::TCP || wire::get16(iph->tot_len) != size
            || (wire::get16(iph->frag_off) & IPv4Header::FRAG_OFFSET_MASK) != 0)
            return;
        // A header length below the minimum would lay the TCP header over the IP header.
        const std::size_t h = iph->header_len();
        if (h < IPv4Header::MIN_SIZE || size < h || size - h < TCPHeader::MIN_SIZE)
            return;
        do_mssfix(reinterpret_cast<TCPHeader*>(data + h), mss_fix - IPV4_TCP_HEADERS, static_cast<int>(size - h));
        break;
    }
    case IPv6Header::VERSION:
    {
        if (size <= IPv6Header::SIZE)
            return;
        const auto* iph = reinterpret_cast<const IPv6Header*>(data);
        // Extension headers are not followed: a SYN behind one keeps its MSS.
        if (wire::get16(iph->payload_len) + IPv6Header::SIZE != size || iph->nexthdr != IPCommon::TCP
            || size - IPv6Header::SIZE < TCPHeader::MIN_SIZE)
            return;
        do_mssfix(reinterpret_cast<TCPHeader*>(data + IPv6Header::SIZE), mss_fix - IPV6_TCP_HEADERS,
                  static_cast<int>(size - IPv6Header::SIZE));
        break;
    }
    default: break;
    }
}

void MSSFix::do_mssfix(TCPHeader* tcp, int max_mss, int tcp_length) noexcept
{
    // A clamp no larger than the headers leaves no segment size to give: writing it would
    // wrap to a huge MSS (or announce 0), so the segment keeps its own.
    if (max_mss <= 0 || !(tcp->flags & TCPHeader::FLAG_SYN))
        return;
    const int header_len = static_cast<int>(tcp->header_len());
    if (header_len > tcp_length || header_len <= static_cast<int>(TCPHeader::MIN_SIZE))
        return;

    unsigned char* opt = reinterpret_cast<unsigned char*>(tcp) + TCPHeader::MIN_SIZE;
    int olen = header_len - static_cast<int>(TCPHeader::MIN_SIZE);
    while (olen > 1)
    {
        const unsigned char kind = opt[0];
        if (kind == TCPHeader::OPT_EOL)
            break;
        if (kind == TCPHeader::OPT_NOP)
        {
            ++opt;
            --olen;
            continue;
        }
        const int optlen = opt[1];
        if (optlen == 0 || optlen > olen)
            break;
        if (kind == TCPHeader::OPT_MAXSEG && optlen == TCPHeader::OPTLEN_MAXSEG)
        {
            const int mss = wire::get16(opt + 2);
            if (mss > max_mss)
            {
                const auto new_mss = static_cast<std::uint16_t>(max_mss);
                // The checksum sums 16-bit words from the header's start: a value at an
                // odd offset straddles two words and enters the sum byte-swapped.
                const bool odd = ((opt + 2) - reinterpret_cast<unsigned char*>(tcp)) % 2 != 0;
                adjust_checksum(tcp->check, odd ? swap16(static_cast<std::uint16_t>(mss)) : mss,
                                odd ? swap16(new_mss) : new_mss);
                wire::put16(opt + 2, new_mss);
            }
        }
        opt += optlen;
        olen -= optlen;
    }
}

// Incremental update of a one's-complement checksum for one changed 16-bit field
// (RFC 1624), so the rest of the segment need not be summed again.
void MSSFix::adjust_checksum(unsigned char* check, unsigned int old_value, unsigned int new_value) noexcept
{
    long acc = static_cast<long>(wire::get16(check)) + static_cast<long>(old_value) - static_cast<long>(new_value);
    if (acc < 0)
    {
        acc = -acc;
        acc = (acc >> 16) + (acc & 0xFFFF);
        acc += acc >> 16;
        wire::put16(check, static_cast<std::uint16_t>(~acc));
    }
    else
    {
        acc = (acc >> 16) + (acc & 0xFFFF);
        acc += acc >> 16;
        wire::put16(check, static_cast<std::uint16_t>(acc));
    }
}

} // namespace quor
