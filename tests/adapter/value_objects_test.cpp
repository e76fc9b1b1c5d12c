// The connection and statistics value objects: converted from the core's records, copied,
// and archived and restored with every property intact.
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_statistics.hpp"

#include <gtest/gtest.h>

using namespace quor;
using namespace std::chrono_literals;
using platform::NSCoder;
using platform::NSDate;

namespace {

// Builds core records with known values, converts them, and compares what the accessors return,
// both directly and after copy() or a trip through NSCoder. The fields() overloads flatten an
// object into one vector, so a single comparison covers all the listed properties, and
// archivedAndRestored() makes the trip. Transport statistics turn an idle time into a date, so
// their tests pass kNow as the moment of conversion; no clock is read and the expected dates are
// constants.
const NSDate kNow = NSDate(std::chrono::seconds(1'800'000'000));

// Every text is non-empty and differs from the others, so a property filled from the wrong field
// shows up in a comparison.
ClientAPI::ConnectionInfo fullConnection()
{
    ClientAPI::ConnectionInfo c;
    c.defined = true;
    c.user = "alice";
    c.serverHost = "vpn.example.test";
    c.serverPort = "1194";
    c.serverProto = "UDPv4";
    c.serverIP = "127.0.0.1";
    c.vpnIPv4 = "10.8.0.2";
    c.vpnIPv6 = "fd00::2";
    c.gatewayIPv4 = "10.8.0.1";
    c.gatewayIPv6 = "fd00::1";
    c.clientIP = "127.0.0.2";
    c.tunName = "utun7";
    return c;
}

// The order must match the expected list in EveryTextOfTheRecordIsKeptInOrder. A property left out
// here goes unchecked by the copy and archive comparisons too.
std::vector<std::optional<std::string>> fields(const VPNConnectionInfo& i)
{
    return {i.user(),    i.serverHost(),  i.serverPort(),  i.serverProto(), i.serverIP(), i.vpnIPv4(),
            i.vpnIPv6(), i.gatewayIPv4(), i.gatewayIPv6(), i.clientIP(),    i.tunName()};
}

std::vector<std::int64_t> fields(const VPNInterfaceStats& s)
{
    return {s.bytesIn(), s.bytesOut(), s.packetsIn(), s.packetsOut(), s.errorsIn(), s.errorsOut()};
}

// T needs encodeWithCoder() and a constructor taking a coder. The second coder is built from the
// archive alone, so a property that was not encoded cannot reach the result.
template <typename T>
T archivedAndRestored(const T& object)
{
    NSCoder encoder;
    object.encodeWithCoder(encoder);
    return T(NSCoder(encoder.archive()));
}

} // namespace

TEST(VPNConnectionInfo, EveryTextOfTheRecordIsKeptInOrder)
{
    const VPNConnectionInfo info(fullConnection());
    EXPECT_EQ(fields(info),
              (std::vector<std::optional<std::string>>{"alice", "vpn.example.test", "1194", "UDPv4", "127.0.0.1",
                                                       "10.8.0.2", "fd00::2", "10.8.0.1", "fd00::1", "127.0.0.2",
                                                       "utun7"}));
}

TEST(VPNConnectionInfo, EmptyTextsBecomeNil)
{
    ClientAPI::ConnectionInfo record = fullConnection();
    record.vpnIPv6.clear();
    record.gatewayIPv6.clear();
    const VPNConnectionInfo info(record);
    EXPECT_EQ(info.vpnIPv6(), std::nullopt);
    EXPECT_EQ(info.gatewayIPv6(), std::nullopt);
    // Only the two IPv6 texts were cleared; their IPv4 neighbour must keep its value.
    EXPECT_EQ(info.vpnIPv4(), "10.8.0.2");
    // fields() returns copies of the texts, so the loop may run on after the temporary object is
    // gone.
    for (const auto& f : fields(VPNConnectionInfo(ClientAPI::ConnectionInfo{})))
        EXPECT_EQ(f, std::nullopt);
}

TEST(VPNConnectionInfo, CopyAndArchiveKeepEveryProperty)
{
    ClientAPI::ConnectionInfo record = fullConnection();
    // One text is emptied so that the object holds a nil among set properties, and the archive
    // must bring that back as nil too.
    record.clientIP.clear();
    const VPNConnectionInfo info(record);
    EXPECT_EQ(fields(*info.copy()), fields(info));
    EXPECT_EQ(fields(archivedAndRestored(info)), fields(info));
    EXPECT_TRUE(VPNConnectionInfo::supportsSecureCoding);
}

TEST(VPNSessionToken, TextsAreKeptAndEmptyOnesAreNil)
{
    const VPNSessionToken token(ClientAPI::SessionToken{"alice", "SESS_ID_1"});
    EXPECT_EQ(token.username(), "alice");
    EXPECT_EQ(token.session(), "SESS_ID_1");
    const VPNSessionToken restored = archivedAndRestored(token);
    EXPECT_EQ(restored.username(), "alice");
    EXPECT_EQ(restored.session(), "SESS_ID_1");
    const VPNSessionToken empty(ClientAPI::SessionToken{"", ""});
    EXPECT_EQ(empty.username(), std::nullopt);
    EXPECT_EQ(archivedAndRestored(empty).session(), std::nullopt);
    EXPECT_EQ(token.copy()->session(), "SESS_ID_1");
}

TEST(VPNInterfaceStats, EachCounterGoesToThePropertyOfItsName)
{
    // Six different numbers, so that two swapped counters cannot cancel out.
    ClientAPI::InterfaceStats record;
    // Record order: bytesIn, packetsIn, errorsIn, bytesOut, packetsOut, errorsOut.
    record.bytesIn = 1;
    record.packetsIn = 2;
    record.errorsIn = 3;
    record.bytesOut = 4;
    record.packetsOut = 5;
    record.errorsOut = 6;
    const VPNInterfaceStats stats(record);
    EXPECT_EQ(stats.bytesIn(), 1);
    EXPECT_EQ(stats.packetsIn(), 2);
    EXPECT_EQ(stats.errorsIn(), 3);
    EXPECT_EQ(stats.bytesOut(), 4);
    EXPECT_EQ(stats.packetsOut(), 5);
    EXPECT_EQ(stats.errorsOut(), 6);
    EXPECT_EQ(fields(*stats.copy()), fields(stats));
    EXPECT_EQ(fields(archivedAndRestored(stats)), fields(stats));
}

TEST(VPNTransportStats, IdleTimeBecomesTheDateThatLongBeforeConversion)
{
    struct Case
    {
        std::int32_t ticks;
        std::optional<NSDate> date;
    };
    // The idle time counts 1024 ticks to the second: 2048 gives 2 s and 512 gives 500 ms before
    // kNow. Zero is a real date, kNow itself, while a negative count means no date.
    const Case cases[] = {
        {2048, kNow - 2s},
        {512, kNow - 500ms},
        {1, kNow - std::chrono::microseconds(976) - std::chrono::nanoseconds(562)},
        {0, kNow},
        {-1, std::nullopt},
        {INT32_MIN, std::nullopt},
    };
    for (const Case& c : cases)
    {
        ClientAPI::TransportStats record;
        record.lastPacketReceived = c.ticks;
        const VPNTransportStats stats(record, kNow);
        if (!c.date)
        {
            EXPECT_EQ(stats.lastPacketReceived(), std::nullopt) << c.ticks;
            continue;
        }
        // This must be an ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(stats.lastPacketReceived().has_value()) << c.ticks;
        const auto off = *stats.lastPacketReceived() - *c.date;
        // One tick is 976,562.5 ns but the table can only say 976,562, so a difference of up to 1
        // ns is accepted.
        EXPECT_LE(std::chrono::abs(off), std::chrono::nanoseconds(1)) << c.ticks;
    }
}

TEST(VPNTransportStats, CountersCopyAndArchiveIncludingANilDate)
{
    ClientAPI::TransportStats record;
    record.bytesIn = 10;
    record.bytesOut = 20;
    record.packetsIn = 3;
    record.packetsOut = 4;
    // 3072 / 1024 is exactly 3 s, so the date below can be compared without a tolerance.
    record.lastPacketReceived = 3072;
    const VPNTransportStats stats(record, kNow);
    for (const VPNTransportStats& s : {*stats.copy(), archivedAndRestored(stats)})
    {
        EXPECT_EQ(s.bytesIn(), 10);
        EXPECT_EQ(s.bytesOut(), 20);
        EXPECT_EQ(s.packetsIn(), 3);
        EXPECT_EQ(s.packetsOut(), 4);
        EXPECT_EQ(s.lastPacketReceived(), kNow - 3s);
    }
    // The record is reused with a negative idle time, to show that a missing date is still missing
    // after the archive.
    record.lastPacketReceived = -1;
    EXPECT_EQ(archivedAndRestored(VPNTransportStats(record, kNow)).lastPacketReceived(), std::nullopt);
}

TEST(ValueObjectArchive, MissingKeysReadAsNilOrZero)
{
    const NSCoder empty{platform::NSDictionary{}};
    EXPECT_EQ(VPNConnectionInfo(empty).user(), std::nullopt);
    EXPECT_EQ(VPNTransportStats(empty).bytesIn(), 0);
    EXPECT_EQ(VPNTransportStats(empty).lastPacketReceived(), std::nullopt);
    // A key holding another kind of value reads as if it were missing.
    platform::NSDictionary wrong;
    // A number under a text's key, and on the next line a text under a date's key.
    wrong.emplace("user", platform::NSValue(std::int64_t{5}));
    wrong.emplace("lastPacketReceived", platform::NSValue("yesterday"));
    EXPECT_EQ(VPNConnectionInfo(NSCoder(wrong)).user(), std::nullopt);
    EXPECT_EQ(VPNTransportStats(NSCoder(wrong)).lastPacketReceived(), std::nullopt);
}
