#include "core/protocol/ip_checksum.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace quor;

namespace {

// The checksum as RFC 1071 writes it out: 16-bit words, carries folded as they come.
std::uint16_t word_by_word(const std::vector<unsigned char>& data)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < data.size(); i += 2)
    {
        sum += std::uint32_t(data[i]) << 8 | (i + 1 < data.size() ? data[i + 1] : 0);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

} // namespace

TEST(IPChecksum, TheWorkedExampleOfTheStandard)
{
    const unsigned char bytes[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(IPChecksum::checksum(bytes, sizeof bytes), std::uint16_t(~0xddf2));
}

// Every length from empty to beyond a packet, bytes that carry often (all 0xff among
// them) and the same message summed in even-sized pieces: the same checksum as the
// word-by-word sum.
TEST(IPChecksum, AgreesWithTheWordByWordSumForAnyLengthAndAnySplit)
{
    std::mt19937 random(7);
    for (const int fill : {-1, 0x00, 0xff})
        for (std::size_t length = 0; length <= 1600; length += (length < 40 ? 1 : 37))
        {
            std::vector<unsigned char> data(length);
            for (auto& b : data)
                b = static_cast<unsigned char>(fill < 0 ? random() : unsigned(fill));
            ASSERT_EQ(IPChecksum::checksum(data.data(), data.size()), word_by_word(data))
                << "length " << length << " fill " << fill;
            const std::size_t split = (length / 2) & ~std::size_t(1);
            const std::uint32_t first = IPChecksum::add(0, data.data(), split);
            ASSERT_EQ(IPChecksum::fold(IPChecksum::add(first, data.data() + split, length - split)), word_by_word(data))
                << "length " << length << " split at " << split;
        }
}

// A packet carrying its own checksum sums to zero, which is how a receiver checks it.
TEST(IPChecksum, APacketWithItsChecksumInPlaceSumsToZero)
{
    std::vector<unsigned char> header = {0x45, 0x00, 0x00, 0x54, 0x12, 0x34, 0x40, 0x00, 0x40, 0x01,
                                         0x00, 0x00, 0x0a, 0x08, 0x00, 0x02, 0x0a, 0x08, 0x00, 0x01};
    const std::uint16_t sum = IPChecksum::checksum(header.data(), header.size());
    header[10] = static_cast<unsigned char>(sum >> 8);
    header[11] = static_cast<unsigned char>(sum);
    EXPECT_EQ(IPChecksum::checksum(header.data(), header.size()), 0);
}
