// The configuration, credentials, evaluation and server-entry objects: each property
// against the record field it converts, the enumeration tables both ways, copying and
// archiving.
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_configuration.hpp"

#include <gtest/gtest.h>

#include "platform/Log/log.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_configuration_evaluation.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_credentials.hpp"

using namespace quor;

namespace {

// The length is passed in because the content may contain a NUL, where a length taken from the C
// string would stop.
platform::NSData bytes(const char* s, std::size_t n)
{
    return platform::NSData(reinterpret_cast<const std::uint8_t*>(s), reinterpret_cast<const std::uint8_t*>(s) + n);
}

TEST(Configuration, NewReadsItsDefaults)
{
    VPNConfiguration c;
    EXPECT_FALSE(c.fileContent());
    EXPECT_FALSE(c.settings());
    EXPECT_FALSE(c.guiVersion());
    EXPECT_FALSE(c.server());
    EXPECT_EQ(c.port(), 0u);
    // The enumerations read Default although the record text can be empty, as for ipv6 below: an
    // empty text converts to Default.
    EXPECT_EQ(c.proto(), VPNTransportProtocol::Default);
    EXPECT_EQ(c.ipv6(), VPNIPv6Preference::Default);
    EXPECT_EQ(c.compressionMode(), VPNCompressionMode::Default);
    EXPECT_EQ(c.minTLSVersion(), VPNMinTLSVersion::Default);
    EXPECT_EQ(c.tlsCertProfile(), VPNTLSCertProfile::Default);
    // This and the key direction of -1 are the defaults that are not zero or nil. They have to be
    // set at construction, and they are lost when an archive lacks their keys (see
    // MissingKeysReadAsNilZeroOrNo).
    EXPECT_TRUE(c.autologinSessions());
    EXPECT_EQ(c.keyDirection(), -1);
    EXPECT_EQ(c.clockTick(), 0u);
    EXPECT_FALSE(c.tlsCipherList());
    EXPECT_FALSE(c.peerInfo());
    EXPECT_FALSE(c.tunPersist());

    const ClientAPI::Config r = c.config();
    EXPECT_TRUE(r.content.empty());
    EXPECT_TRUE(r.protoOverride.empty());
    EXPECT_TRUE(r.ipv6.empty());
    EXPECT_TRUE(r.autologinSessions);
    EXPECT_EQ(r.defaultKeyDirection, -1);
    EXPECT_TRUE(r.externalPkiAlias.empty());
    EXPECT_TRUE(r.proxyHost.empty());
    EXPECT_FALSE(r.dco);
}

// The record holds the port as text, so the setter formats and the getter parses.
TEST(Configuration, PortIsKeptAsItsDecimalText)
{
    VPNConfiguration c;
    c.setPort(1194);
    EXPECT_EQ(c.config().portOverride, "1194");
    EXPECT_EQ(c.port(), 1194u);
    // An explicit 0 is written as "0" and not as an empty text, though the getter gives 0 for a
    // new configuration too.
    c.setPort(0);
    EXPECT_EQ(c.config().portOverride, "0");
    EXPECT_EQ(c.port(), 0u);
    // The largest 64-bit value, 2^64 - 1, must survive both conversions: the port is neither cut
    // to 16 bits nor refused here.
    c.setPort(18446744073709551615ull);
    EXPECT_EQ(c.config().portOverride, "18446744073709551615");
    EXPECT_EQ(c.port(), 18446744073709551615ull);
}

// One string property as member pointers: its setter, its getter and the record field behind it.
// This lets a single loop run the same checks on each; the name serves only to label a failure.
struct StringField
{
    const char* name;
    void (VPNConfiguration::*set)(const std::optional<std::string>&);
    std::optional<std::string> (VPNConfiguration::*get)() const;
    std::string ClientAPI::Config::*field;
};

// A new optional text property stored directly in a record field can be covered by adding a row
// here. A setter paired with another property's field fails on the first comparison.
const StringField kStringFields[] = {
    {"guiVersion", &VPNConfiguration::setGuiVersion, &VPNConfiguration::guiVersion, &ClientAPI::Config::guiVersion},
    {"ssoMethods", &VPNConfiguration::setSsoMethods, &VPNConfiguration::ssoMethods, &ClientAPI::Config::ssoMethods},
    {"hardwareAdressOverride", &VPNConfiguration::setHardwareAdressOverride, &VPNConfiguration::hardwareAdressOverride,
     &ClientAPI::Config::hwAddrOverride},
    {"platformVersion", &VPNConfiguration::setPlatformVersion, &VPNConfiguration::platformVersion,
     &ClientAPI::Config::platformVersion},
    {"server", &VPNConfiguration::setServer, &VPNConfiguration::server, &ClientAPI::Config::serverOverride},
    {"privateKeyPassword", &VPNConfiguration::setPrivateKeyPassword, &VPNConfiguration::privateKeyPassword,
     &ClientAPI::Config::privateKeyPassword},
};

TEST(Configuration, StringPropertiesAreTheirFieldsWithNilForEmpty)
{
    for (const StringField& f : kStringFields)
    {
        SCOPED_TRACE(f.name);
        // A new object for each row, so a value set through one property cannot satisfy the check
        // of another.
        VPNConfiguration c;
        (c.*f.set)(std::string("v\xC3\xA9rsion 1"));
        // The two escaped bytes are one accented letter in UTF-8, so this also shows that
        // non-ASCII text reaches the record unchanged.
        EXPECT_EQ(c.config().*f.field, "v\xC3\xA9rsion 1");
        EXPECT_EQ((c.*f.get)(), std::optional<std::string>("v\xC3\xA9rsion 1"));
        (c.*f.set)(std::nullopt);
        // Nil is stored as an empty text, and an empty text reads as nil. The two cannot be told
        // apart after setting, as the last check of the loop shows with an empty string.
        EXPECT_EQ(c.config().*f.field, "");
        EXPECT_FALSE((c.*f.get)());
        (c.*f.set)(std::string());
        EXPECT_FALSE((c.*f.get)());
    }
}

TEST(Configuration, NumbersAndFlagsGoToTheirFields)
{
    VPNConfiguration c;
    c.setConnectionTimeout(30);
    c.setSslDebugLevel(2);
    c.setKeyDirection(1);
    c.setClockTick(1000);
    c.setTunPersist(true);
    c.setGoogleDNSFallback(true);
    c.setSynchronousDNSLookup(true);
    // Set to false because it starts as true; setting true would prove nothing.
    c.setAutologinSessions(false);
    c.setRetryOnAuthFailed(true);
    c.setDisableClientCert(true);
    c.setForceCiphersuitesAESCBC(true);
    c.setEcho(true);
    c.setInfo(true);
    const ClientAPI::Config r = c.config();
    EXPECT_EQ(r.connTimeout, 30);
    EXPECT_EQ(r.sslDebugLevel, 2);
    EXPECT_EQ(r.defaultKeyDirection, 1);
    EXPECT_EQ(r.clockTickMS, 1000u);
    // The flags are checked as one expression, so a failure means at least one did not arrive but
    // does not say which.
    EXPECT_TRUE(r.tunPersist && r.googleDnsFallback && r.synchronousDnsLookup && r.retryOnAuthFailed
                && r.disableClientCert && r.forceAesCbcCiphersuites && r.echo && r.info);
    EXPECT_FALSE(r.autologinSessions);
    EXPECT_EQ(c.connectionTimeout(), 30);
    EXPECT_EQ(c.clockTick(), 1000u);

    // Wider values keep their low 32 bits.
    c.setConnectionTimeout(0x100000005LL);
    // 0x100000005 is 2^32 + 5, so 5 remains.
    EXPECT_EQ(c.connectionTimeout(), 5);
    c.setKeyDirection(-1);
    // The low 32 bits of -1 are all ones and read back as -1 in a signed field, so the "no
    // direction" default can be set again after another value.
    EXPECT_EQ(c.keyDirection(), -1);
    c.setClockTick(0x1000003E8ULL);
    // 0x1000003E8 is 2^32 + 1000.
    EXPECT_EQ(c.clockTick(), 1000u);
}

TEST(Configuration, FileContentEndsAtTheFirstNulByte)
{
    VPNConfiguration c;
    // The 20 bytes are 15 of text, the NUL and 4 of junk. Only the 15 before the NUL reach the
    // record, and the getter returns those and not the original data.
    c.setFileContent(bytes("client\nremote a\0junk", 20));
    EXPECT_EQ(c.config().content, "client\nremote a");
    EXPECT_EQ(c.fileContent(), bytes("client\nremote a", 15));
    // Empty data is set, not nil, yet it reads back as nil, just as with the text properties.
    c.setFileContent(platform::NSData{});
    EXPECT_FALSE(c.fileContent());
    c.setFileContent(bytes("x", 1));
    // Nil after real content must clear it, not leave the earlier value in place.
    c.setFileContent(std::nullopt);
    EXPECT_TRUE(c.config().content.empty());
}

TEST(Configuration, DictionariesBecomeKeyValueListsAndBack)
{
    VPNConfiguration c;
    c.setSettings(VPNStringDictionary{{"server", "vpn.test"}, {"port", "1194"}});
    const ClientAPI::Config r = c.config();
    ASSERT_EQ(r.contentList.size(), 2u);
    // "port" comes first although "server" was given first, because the dictionary is ordered by
    // key. Code that reads the list must not count on insertion order.
    EXPECT_EQ(r.contentList[0].key, "port"); // in the dictionary's order
    EXPECT_EQ(r.contentList[1].value, "vpn.test");
    EXPECT_EQ(c.settings(), (VPNStringDictionary{{"server", "vpn.test"}, {"port", "1194"}}));
    c.setSettings(std::nullopt);
    EXPECT_FALSE(c.settings());
    EXPECT_TRUE(c.config().contentList.empty());

    c.setPeerInfo(VPNStringDictionary{{"IV_GUI_VER", "app 1.0"}});
    EXPECT_EQ(c.config().peerInfo.size(), 1u);
    EXPECT_EQ(c.peerInfo(), (VPNStringDictionary{{"IV_GUI_VER", "app 1.0"}}));
    // An empty dictionary leaves an empty list, which reads as nil, so "set but empty" is not kept
    // apart from "not set".
    c.setPeerInfo(VPNStringDictionary{});
    EXPECT_FALSE(c.peerInfo());
}

TEST(Configuration, CipherListsAreJoinedWithColons)
{
    VPNConfiguration c;
    // An empty list joins to an empty text and therefore reads as nil, not as an empty vector.
    c.setTlsCipherList(std::vector<std::string>{});
    EXPECT_EQ(c.config().tlsCipherList, "");
    EXPECT_FALSE(c.tlsCipherList());
    c.setTlsCipherList(std::vector<std::string>{"AES256-SHA", "AES128-SHA"});
    // The order of the names is kept in both directions; unlike the dictionaries, the list is not
    // sorted.
    EXPECT_EQ(c.config().tlsCipherList, "AES256-SHA:AES128-SHA");
    EXPECT_EQ(c.tlsCipherList(), (std::vector<std::string>{"AES256-SHA", "AES128-SHA"}));
    // The ciphersuites go to a record field of their own. A single name has no colon and must
    // still read back as a list of one.
    c.setTlsCiphersuitesList(std::vector<std::string>{"TLS_AES_256_GCM_SHA384"});
    EXPECT_EQ(c.config().tlsCiphersuitesList, "TLS_AES_256_GCM_SHA384");
    EXPECT_EQ(c.tlsCiphersuitesList(), (std::vector<std::string>{"TLS_AES_256_GCM_SHA384"}));
    c.setTlsCipherList(std::nullopt);
    EXPECT_FALSE(c.tlsCipherList());
}

// --- the five enumerations

struct EnumRow
{
    std::int64_t value;
    const char* text;
};

// Runs one enumeration through setter, getter and both static conversions. The rows must cover the
// values 0, 1, 2 and so on without a gap, because rows.size() is used below as the first value
// outside the table: with the four protocol rows that is 4. empty_value is what an empty text
// converts to.
template <typename Enum>
void check_table(const std::vector<EnumRow>& rows, std::int64_t empty_value, void (VPNConfiguration::*set)(Enum),
                 Enum (VPNConfiguration::*get)() const, std::string ClientAPI::Config::*field,
                 std::optional<Enum> (*from)(const std::string&), std::optional<std::string> (*to)(Enum))
{
    for (const EnumRow& row : rows)
    {
        SCOPED_TRACE(row.text);
        VPNConfiguration c;
        (c.*set)(static_cast<Enum>(row.value));
        EXPECT_EQ(c.config().*field, row.text);
        EXPECT_EQ(static_cast<std::int64_t>((c.*get)()), row.value);
        EXPECT_EQ(to(static_cast<Enum>(row.value)), std::optional<std::string>(row.text));
        // A row with empty text is left to the check after the loop, which runs for each
        // enumeration, including those whose default has a text of its own.
        if (*row.text)
        {
            EXPECT_EQ(from(row.text), std::optional<Enum>(static_cast<Enum>(row.value)));
        }
    }
    EXPECT_EQ(from(""), std::optional<Enum>(static_cast<Enum>(empty_value)));

    // Capturing starts only now, so that anything logged by the valid conversions above does not
    // enter the count at the end.
    platform::LogCapture capture;
    VPNConfiguration c;
    // Read from a new object, since the expected text after a refused value differs between
    // enumerations and need not be empty.
    const std::string before = c.config().*field;
    (c.*set)(static_cast<Enum>(rows.size()));
    EXPECT_EQ(c.config().*field, before); // refused, nothing changed
    EXPECT_FALSE(to(static_cast<Enum>(-1)));
    EXPECT_FALSE(from("bogus"));
    // One line for each refusal: the setter given a value past the end, the value -1 and the text
    // "bogus". The setter must not report the same refusal twice.
    EXPECT_EQ(capture.lines().size(), 3u);
}

TEST(Configuration, TransportProtocolTable)
{
    // Default is the empty text here, so choosing it leaves the override in the record empty.
    check_table<VPNTransportProtocol>({{0, "udp"}, {1, "tcp"}, {2, "adaptive"}, {3, ""}}, 3, &VPNConfiguration::setProto,
                                      &VPNConfiguration::proto, &ClientAPI::Config::protoOverride,
                                      &VPNConfiguration::getTransportProtocolFromValue,
                                      &VPNConfiguration::getValueFromTransportProtocol);
}

TEST(Configuration, IPv6PreferenceTable)
{
    // Default has the text "default" here, and an empty text converts to it as well: two texts
    // give one value. Writing Default back puts "default" in the record, not the empty text a new
    // configuration starts with.
    check_table<VPNIPv6Preference>({{0, "yes"}, {1, "no"}, {2, "default"}}, 2, &VPNConfiguration::setIpv6,
                                   &VPNConfiguration::ipv6, &ClientAPI::Config::ipv6,
                                   &VPNConfiguration::getIPv6PreferenceFromValue,
                                   &VPNConfiguration::getValueFromIPv6Preference);
}

TEST(Configuration, CompressionModeTable)
{
    // As with the protocol, Default has no text of its own and sits last, so value 0 means "yes"
    // and not "unset".
    check_table<VPNCompressionMode>({{0, "yes"}, {1, "no"}, {2, "asym"}, {3, ""}}, 3,
                                    &VPNConfiguration::setCompressionMode, &VPNConfiguration::compressionMode,
                                    &ClientAPI::Config::compressionMode, &VPNConfiguration::getCompressionModeFromValue,
                                    &VPNConfiguration::getValueFromCompressionMode);
}

TEST(Configuration, MinTLSVersionTable)
{
    // Value 0 is "disabled", a real setting, while the default is 4. Where a missing number is
    // read as 0, the result is therefore not the default.
    check_table<VPNMinTLSVersion>({{0, "disabled"}, {1, "tls_1_0"}, {2, "tls_1_1"}, {3, "tls_1_2"}, {4, "default"}}, 4,
                                  &VPNConfiguration::setMinTLSVersion, &VPNConfiguration::minTLSVersion,
                                  &ClientAPI::Config::tlsVersionMinOverride, &VPNConfiguration::getMinTLSFromValue,
                                  &VPNConfiguration::getValueFromMinTLS);
}

TEST(Configuration, TLSCertProfileTable)
{
    // "legacy-default" and "preferred-default" are values in their own right, distinct from the
    // plain "default", so the conversion has to compare whole texts and not endings.
    check_table<VPNTLSCertProfile>({{0, "legacy"},
                                    {1, "preferred"},
                                    {2, "suiteb"},
                                    {3, "legacy-default"},
                                    {4, "preferred-default"},
                                    {5, "default"}},
                                   5, &VPNConfiguration::setTlsCertProfile, &VPNConfiguration::tlsCertProfile,
                                   &ClientAPI::Config::tlsCertProfileOverride,
                                   &VPNConfiguration::getTLSCertProfileFromValue,
                                   &VPNConfiguration::getValueFromTLSCertProfile);
}

TEST(Configuration, RejectedValuesAreNamedInTheDiagnostic)
{
    // The capture must exist before the first conversion, or its message would be missed.
    platform::LogCapture capture;
    EXPECT_FALSE(VPNConfiguration::getTransportProtocolFromValue("sctp"));
    // For a value outside the table there is no text to show, so the message carries the number;
    // in the other direction it carries the rejected text itself.
    EXPECT_FALSE(VPNConfiguration::getValueFromIPv6Preference(static_cast<VPNIPv6Preference>(7)));
    EXPECT_FALSE(VPNConfiguration::getCompressionModeFromValue("lz4"));
    EXPECT_FALSE(VPNConfiguration::getValueFromMinTLS(static_cast<VPNMinTLSVersion>(9)));
    EXPECT_FALSE(VPNConfiguration::getTLSCertProfileFromValue("strict"));
    EXPECT_TRUE(capture.contains("Incorrect protocol value: sctp"));
    EXPECT_TRUE(capture.contains("Incorrect ipv6 value: 7"));
    EXPECT_TRUE(capture.contains("Incorrect compressionMode value: lz4"));
    EXPECT_TRUE(capture.contains("Incorrect minTLS value: 9"));
    EXPECT_TRUE(capture.contains("Incorrect tlsCertProfile value: strict"));
}

// --- copying and archiving

std::shared_ptr<VPNConfiguration> everything_set()
{
    // The values are chosen away from the known defaults, for example autologin sessions off and
    // key direction 1, so a property dropped on the way shows as a difference. A new property
    // needs a line here and one in expect_carried; if it is archived, the count in the archive
    // test changes too.
    auto c = VPNConfiguration::make();
    c->setFileContent(bytes("client\n", 7));
    c->setSettings(VPNStringDictionary{{"server", "vpn.test"}});
    c->setGuiVersion("app 1.0");
    c->setSsoMethods("openurl");
    c->setHardwareAdressOverride("00:11:22:33:44:55");
    c->setPlatformVersion("14.1");
    c->setServer("vpn2.test");
    // Port, retry on failed authentication and the two cipher lists are set as well, although they
    // are not carried. Otherwise finding them at their defaults afterwards would prove nothing.
    c->setPort(443);
    c->setProto(VPNTransportProtocol::TCP);
    c->setIpv6(VPNIPv6Preference::Disabled);
    c->setConnectionTimeout(45);
    c->setTunPersist(true);
    c->setGoogleDNSFallback(true);
    c->setSynchronousDNSLookup(true);
    c->setAutologinSessions(false);
    c->setRetryOnAuthFailed(true);
    c->setDisableClientCert(true);
    c->setSslDebugLevel(3);
    c->setCompressionMode(VPNCompressionMode::Asym);
    c->setPrivateKeyPassword("secret");
    c->setKeyDirection(1);
    c->setForceCiphersuitesAESCBC(true);
    c->setMinTLSVersion(VPNMinTLSVersion::Version12);
    c->setTlsCertProfile(VPNTLSCertProfile::SuiteB);
    c->setTlsCipherList(std::vector<std::string>{"AES256-SHA"});
    c->setTlsCiphersuitesList(std::vector<std::string>{"TLS_AES_128_GCM_SHA256"});
    c->setPeerInfo(VPNStringDictionary{{"IV_X", "1"}});
    c->setEcho(true);
    c->setInfo(true);
    c->setClockTick(1000);
    return c;
}

// Every carried property equal; the four that are not carried at their defaults.
void expect_carried(const VPNConfiguration& from, const VPNConfiguration& to)
{
    // Compared through the getters and not through the records, so a property counts as carried
    // when it reads the same, whatever text lies behind it.
    EXPECT_EQ(to.fileContent(), from.fileContent());
    EXPECT_EQ(to.settings(), from.settings());
    EXPECT_EQ(to.guiVersion(), from.guiVersion());
    EXPECT_EQ(to.ssoMethods(), from.ssoMethods());
    EXPECT_EQ(to.hardwareAdressOverride(), from.hardwareAdressOverride());
    EXPECT_EQ(to.platformVersion(), from.platformVersion());
    EXPECT_EQ(to.server(), from.server());
    EXPECT_EQ(to.proto(), from.proto());
    EXPECT_EQ(to.ipv6(), from.ipv6());
    EXPECT_EQ(to.connectionTimeout(), from.connectionTimeout());
    EXPECT_EQ(to.tunPersist(), from.tunPersist());
    EXPECT_EQ(to.googleDNSFallback(), from.googleDNSFallback());
    EXPECT_EQ(to.synchronousDNSLookup(), from.synchronousDNSLookup());
    EXPECT_EQ(to.autologinSessions(), from.autologinSessions());
    EXPECT_EQ(to.disableClientCert(), from.disableClientCert());
    EXPECT_EQ(to.sslDebugLevel(), from.sslDebugLevel());
    EXPECT_EQ(to.compressionMode(), from.compressionMode());
    EXPECT_EQ(to.privateKeyPassword(), from.privateKeyPassword());
    EXPECT_EQ(to.keyDirection(), from.keyDirection());
    EXPECT_EQ(to.forceCiphersuitesAESCBC(), from.forceCiphersuitesAESCBC());
    EXPECT_EQ(to.minTLSVersion(), from.minTLSVersion());
    EXPECT_EQ(to.tlsCertProfile(), from.tlsCertProfile());
    EXPECT_EQ(to.peerInfo(), from.peerInfo());
    EXPECT_EQ(to.echo(), from.echo());
    EXPECT_EQ(to.info(), from.info());
    EXPECT_EQ(to.clockTick(), from.clockTick());

    // The source must have these four set for the checks to mean anything, as everything_set()
    // does.
    EXPECT_EQ(to.port(), 0u);
    EXPECT_FALSE(to.retryOnAuthFailed());
    EXPECT_FALSE(to.tlsCipherList());
    EXPECT_FALSE(to.tlsCiphersuitesList());
}

TEST(Configuration, CopyCarriesAllButPortRetryAndCipherLists)
{
    const auto source = everything_set();
    const auto copy = source->copy();
    // Compares the two pointers, so it shows that copy() made a new object; the contents are
    // compared next.
    ASSERT_NE(copy, source);
    expect_carried(*source, *copy);
    // The copy is its own: changing it leaves the source alone.
    copy->setServer("other.test");
    EXPECT_EQ(source->server(), std::optional<std::string>("vpn2.test"));
}

TEST(Configuration, ArchiveRestoresTheCarriedProperties)
{
    const auto source = everything_set();
    platform::NSCoder coder;
    source->encodeWithCoder(coder);
    const platform::NSDictionary& archive = coder.archive();
    // One entry for each of the 26 properties that expect_carried compares between the two
    // objects. The full count needs a source where no object is nil, because nil ones are left
    // out.
    EXPECT_EQ(archive.size(), 26u);
    ASSERT_TRUE(platform::lookup(archive, "proto"));
    // TCP is archived as 1 and not as "tcp", so the number has to be turned back into its text
    // when the archive is read.
    EXPECT_EQ(platform::lookup(archive, "proto")->number()->integerValue(), 1); // the value, not its text
    ASSERT_TRUE(platform::lookup(archive, "tunPersist"));
    // Flags are stored as booleans and not as the integers 0 and 1, a difference that is visible
    // to anything else reading the archive.
    EXPECT_TRUE(platform::lookup(archive, "tunPersist")->number()->isBool());
    const auto restored = VPNConfiguration::initWithCoder(coder);
    expect_carried(*source, *restored);
}

TEST(Configuration, ArchiveOfANewConfigurationLeavesOutItsNilObjects)
{
    platform::NSCoder coder;
    VPNConfiguration().encodeWithCoder(coder);
    const platform::NSDictionary& archive = coder.archive();
    // A nil object leaves no key at all, instead of an empty value.
    EXPECT_FALSE(platform::lookup(archive, "fileContent"));
    EXPECT_FALSE(platform::lookup(archive, "settings"));
    EXPECT_FALSE(platform::lookup(archive, "server"));
    const auto restored = VPNConfiguration::initWithCoder(coder);
    // Numbers and flags are written even at their defaults. That is why Default, true and -1 come
    // back here, while an archive without the keys gives udp, false and 0 in the next test.
    EXPECT_EQ(restored->proto(), VPNTransportProtocol::Default);
    EXPECT_EQ(restored->tlsCertProfile(), VPNTLSCertProfile::Default);
    EXPECT_TRUE(restored->autologinSessions());
    EXPECT_EQ(restored->keyDirection(), -1);
}

TEST(Configuration, MissingKeysReadAsNilZeroOrNo)
{
    // Reading an empty archive does not give the state of a new configuration: the missing numbers
    // are read as 0 and the missing flags as false, and these replace the constructor's defaults.
    // A key added later will read this way from archives written before it existed.
    const auto c = VPNConfiguration::initWithCoder(platform::NSCoder());
    EXPECT_FALSE(c->fileContent());
    EXPECT_EQ(c->proto(), VPNTransportProtocol::UDP); // 0 is "udp"
    // The 0 is converted like a stored value, so the record receives a definite "udp" and not an
    // empty override.
    EXPECT_EQ(c->config().protoOverride, "udp");
    EXPECT_EQ(c->ipv6(), VPNIPv6Preference::Enabled);
    EXPECT_FALSE(c->autologinSessions());
    // A new configuration has -1 here, so the two states differ in the key direction as well.
    EXPECT_EQ(c->keyDirection(), 0);
    EXPECT_EQ(c->minTLSVersion(), VPNMinTLSVersion::Disabled);
}

TEST(Configuration, ArchiveValuesOfTheWrongKindOrOutsideATableLoseNothingElse)
{
    // Must be in place before the archive is read, because the refused protocol is reported while
    // decoding.
    platform::LogCapture capture;
    platform::NSDictionary archive;
    // A number where a text is expected reads as nil; the valid guiVersion beside it must still
    // arrive.
    archive.insert_or_assign("server", platform::NSValue(std::int64_t{7}));
    archive.insert_or_assign("guiVersion", platform::NSValue("app"));
    // 99 is in no row of the protocol table, so it is refused and the property stays at Default.
    // This differs from a missing key, which is read as 0 and gives UDP.
    archive.insert_or_assign("proto", platform::NSValue(std::int64_t{99}));
    platform::NSDictionary settings;
    settings.insert_or_assign("good", platform::NSValue("yes"));
    // Only the entry of the wrong kind is dropped from the inner dictionary; the good one is kept
    // and the settings as a whole do not become nil.
    settings.insert_or_assign("bad", platform::NSValue(std::int64_t{1}));
    archive.insert_or_assign("settings", platform::NSValue(std::move(settings)));
    const auto c = VPNConfiguration::initWithCoder(platform::NSCoder(std::move(archive)));
    EXPECT_FALSE(c->server());
    EXPECT_EQ(c->guiVersion(), std::optional<std::string>("app"));
    EXPECT_EQ(c->proto(), VPNTransportProtocol::Default);
    EXPECT_EQ(c->settings(), (VPNStringDictionary{{"good", "yes"}}));
    EXPECT_TRUE(capture.contains("Incorrect protocol value: 99"));
}

// --- credentials

TEST(Credentials, StringsReadNilWhenEmptyAndFlagsPassThrough)
{
    // The same rule as in the configuration: an empty text in the record reads as nil, while the
    // flags start as false and have no third state.
    VPNCredentials c;
    EXPECT_FALSE(c.username());
    EXPECT_FALSE(c.password());
    EXPECT_FALSE(c.response());
    EXPECT_FALSE(c.dynamicChallengeCookie());
    EXPECT_FALSE(c.replacePasswordWithSessionID());
    EXPECT_FALSE(c.cachePassword());

    c.setUsername("alice");
    c.setPassword("s3cret");
    c.setResponse("424242");
    // The cookie contains colons, commas and an equals sign and has to reach the record whole,
    // without being split or decoded.
    c.setDynamicChallengeCookie("CRV1:R,E:7a1f:YWxpY2U=:Enter");
    c.setReplacePasswordWithSessionID(true);
    c.setCachePassword(true);
    const ClientAPI::ProvideCreds r = c.credentials();
    EXPECT_EQ(r.username, "alice");
    EXPECT_EQ(r.password, "s3cret");
    EXPECT_EQ(r.response, "424242");
    EXPECT_EQ(r.dynamicChallengeCookie, "CRV1:R,E:7a1f:YWxpY2U=:Enter");
    EXPECT_TRUE(r.replacePasswordWithSessionID);
    EXPECT_TRUE(r.cachePassword);
    EXPECT_EQ(c.password(), std::optional<std::string>("s3cret"));

    // Nil must wipe a password set before, in the record as well as through the getter.
    c.setPassword(std::nullopt);
    EXPECT_FALSE(c.password());
    EXPECT_TRUE(c.credentials().password.empty());
}

// --- evaluation and server entries

TEST(ConfigurationEvaluation, CopiesTheRecordWithNilForEmptyTexts)
{
    ClientAPI::EvalConfig e;
    // A record marked as an error is converted all the same: the fields below must arrive even
    // though error is set. A caller interested in the error has to look at the record itself.
    e.error = true;
    e.message = "ignored";
    e.lockedUsername = "alice";
    e.friendlyName = "Office";
    e.autologin = true;
    e.externalPki = true;
    e.staticChallenge = "PIN";
    e.staticChallengeEcho = true;
    e.privateKeyPasswordRequired = true;
    e.allowPasswordSave = true;
    e.remoteHost = "vpn.test";
    e.remotePort = "1194";
    e.remoteProto = "udp";
    // The second entry has no friendly name, to show that nil for empty also holds inside the
    // list.
    e.serverList = {{"a.test", "A"}, {"b.test", ""}};
    const auto v = VPNConfigurationEvaluation::initWithEvalConfig(e);
    EXPECT_EQ(v->username(), std::optional<std::string>("alice"));
    // The only text property checked here that the record above leaves unset, so it shows the nil
    // case among the filled ones.
    EXPECT_FALSE(v->profileName());
    EXPECT_EQ(v->friendlyName(), std::optional<std::string>("Office"));
    EXPECT_TRUE(v->autologin());
    EXPECT_TRUE(v->externalPki());
    EXPECT_EQ(v->staticChallenge(), std::optional<std::string>("PIN"));
    EXPECT_TRUE(v->staticChallengeEcho());
    EXPECT_TRUE(v->isPrivateKeyPasswordRequired());
    EXPECT_TRUE(v->allowPasswordSave());
    EXPECT_EQ(v->remoteHost(), std::optional<std::string>("vpn.test"));
    EXPECT_EQ(v->remotePort(), 1194u);
    EXPECT_EQ(v->remoteProto(), VPNTransportProtocol::UDP);
    // Asserted first because the list is optional and is dereferenced below.
    ASSERT_TRUE(v->servers());
    ASSERT_EQ(v->servers()->size(), 2u);
    EXPECT_EQ((*v->servers())[0].server(), std::optional<std::string>("a.test"));
    EXPECT_EQ((*v->servers())[0].friendlyName(), std::optional<std::string>("A"));
    EXPECT_FALSE((*v->servers())[1].friendlyName());
}

TEST(ConfigurationEvaluation, EmptyServerListIsNil)
{
    const auto v = VPNConfigurationEvaluation::initWithEvalConfig(ClientAPI::EvalConfig{});
    // No servers gives nil and not an empty vector, so a caller has to test the optional before
    // looping over it.
    EXPECT_FALSE(v->servers());
    EXPECT_FALSE(v->remoteHost());
    EXPECT_EQ(v->remotePort(), 0u);
    EXPECT_EQ(v->remoteProto(), VPNTransportProtocol::Default);
}

TEST(ConfigurationEvaluation, PortTextMustBeDigitsOnly)
{
    // One character that is not a digit makes the whole text 0: "11a4" is not read as 11, and a
    // leading space or sign is refused too. Numbers past 65535 are neither refused nor capped but
    // wrap, so 65536 gives 0 and 65537 gives 1. A result of 0 can therefore mean an empty, a
    // malformed or a wrapped text.
    const std::pair<const char*, std::uint64_t> cases[] = {{"1194", 1194}, {"11a4", 0}, {"", 0},
                                                           {" 1194", 0}, {"-1", 0},     {"65535", 65535},
                                                           {"65536", 0}, {"65537", 1}};
    for (const auto& [text, port] : cases)
    {
        ClientAPI::EvalConfig e;
        e.remotePort = text;
        EXPECT_EQ(VPNConfigurationEvaluation(e).remotePort(), port) << text;
    }
    // A text longer than any integer keeps the low 16 bits of its value: 10^23 - 1 mod 65536.
    ClientAPI::EvalConfig e;
    e.remotePort = "99999999999999999999999";
    // The expected value is built digit by digit and cut to 16 bits at each step, which gives the
    // same result as cutting the full number once, since the low bits never depend on the higher
    // ones. The fifth nine makes 99999, which is cut to 34463. No step exceeds 65535 * 10 + 9, so
    // 32 bits are enough.
    std::uint32_t expected = 0;
    for (int i = 0; i < 23; ++i)
        expected = (expected * 10 + 9) & 0xFFFF;
    EXPECT_EQ(VPNConfigurationEvaluation(e).remotePort(), expected);
}

TEST(ConfigurationEvaluation, ProtocolIsTheTextBeforeTheFirstDash)
{
    // "tcp-client" is cut to "tcp" before the lookup. A text without a dash is looked up whole,
    // and an empty one gives Default, as in the configuration's protocol table.
    const std::pair<const char*, VPNTransportProtocol> cases[] = {
        {"udp", VPNTransportProtocol::UDP},
        {"tcp-client", VPNTransportProtocol::TCP},
        {"", VPNTransportProtocol::Default},
        {"adaptive", VPNTransportProtocol::Adaptive},
    };
    for (const auto& [text, proto] : cases)
    {
        ClientAPI::EvalConfig e;
        e.remoteProto = text;
        EXPECT_EQ(VPNConfigurationEvaluation(e).remoteProto(), proto) << text;
    }
}

TEST(ServerEntry, TextsAreNilWhenEmpty)
{
    // The record is filled by position, server first and friendly name second, so swapping its
    // fields would make these checks fail.
    const VPNServerEntry full(ClientAPI::ServerEntry{"vpn.test", "Office"});
    EXPECT_EQ(full.server(), std::optional<std::string>("vpn.test"));
    EXPECT_EQ(full.friendlyName(), std::optional<std::string>("Office"));
    const VPNServerEntry empty(ClientAPI::ServerEntry{});
    EXPECT_FALSE(empty.server());
    EXPECT_FALSE(empty.friendlyName());
}

} // namespace
