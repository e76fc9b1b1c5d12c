// The configuration object's conversions between properties and the settings record.
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_configuration.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_text.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "core/foundation/split.hpp"
#include "platform/Log/log.hpp"

namespace quor {

namespace {

// The function-local static is built on the first call and then shared, so configurations created
// during static initialisation can log too. C++ makes that first construction thread-safe.
const platform::OSLog& configuration_log()
{
    static const platform::OSLog log("com.quorvpntunnel.adapter", "VPNConfiguration");
    return log;
}

// One enumeration and the texts the core parses for its values, in value order.
template <typename Enum, std::size_t N>
struct EnumTexts
{
    const char* name; // as the diagnostics name it
    // The position in this array is the enumerator's numeric value. If a table gives fewer than N
    // texts, the remaining slots are null pointers, and comparing a string with one is undefined,
    // so N has to match the number of texts exactly.
    std::array<const char*, N> texts;
    const char* empty_reads_as; // the text an empty field stands for

    // Looks for an exact, case-sensitive match and turns its index into the enumerator. With
    // IPV6_PREFERENCES an empty value is first replaced by "default", which sits at index 2 and so
    // gives VPNIPv6Preference::Default. "YES" matches nothing and gives nullopt.
    std::optional<Enum> from_text(const std::string& value) const
    {
        const std::string text = value.empty() ? std::string(empty_reads_as) : value;
        for (std::size_t i = 0; i < N; ++i)
            if (text == texts[i])
                return static_cast<Enum>(i);
        // Logs the text as it was passed in, not the substituted one, so the message shows what
        // the field really held.
        platform::os_log_error(configuration_log(), std::string("Incorrect ") + name + " value: " + value);
        return std::nullopt;
    }

    std::optional<std::string> to_text(Enum value) const
    {
        // The enumerator can carry any 64-bit number, because initWithCoder casts archived
        // integers without checking them. The sign is tested before the conversion to size_t,
        // where a negative number would become a huge index. For IPV6_PREFERENCES, 2 gives
        // "default", while 3 fails the test against N = 3 and is logged.
        const auto index = static_cast<std::int64_t>(value);
        if (index >= 0 && std::size_t(index) < N)
            return std::string(texts[std::size_t(index)]);
        platform::os_log_error(configuration_log(),
                               std::string("Incorrect ") + name + " value: " + std::to_string(index));
        return std::nullopt;
    }
};

// The texts follow the declaration order of the enumeration in the header: TCP is 1 and "tcp" is
// at index 1. Inserting or reordering an enumerator without changing its table the same way would
// silently map values to the wrong texts.
constexpr EnumTexts<VPNTransportProtocol, 4> TRANSPORT_PROTOCOLS{"protocol", {"udp", "tcp", "adaptive", ""}, ""};
constexpr EnumTexts<VPNIPv6Preference, 3> IPV6_PREFERENCES{"ipv6", {"yes", "no", "default"}, "default"};
constexpr EnumTexts<VPNCompressionMode, 4> COMPRESSION_MODES{"compressionMode", {"yes", "no", "asym", ""}, ""};
constexpr EnumTexts<VPNMinTLSVersion, 5> MIN_TLS_VERSIONS{
    "minTLS", {"disabled", "tls_1_0", "tls_1_1", "tls_1_2", "default"}, "default"};
// Texts are compared whole, so "preferred" (1) and "preferred-default" (4) are not confused
// although one begins with the other.
constexpr EnumTexts<VPNTLSCertProfile, 6> TLS_CERT_PROFILES{
    "tlsCertProfile",
    {"legacy", "preferred", "suiteb", "legacy-default", "preferred-default", "default"},
    "default"};


// Turns the record's list of pairs into a sorted map. The original order and any repeated keys are
// lost, so writing the result back through list_of can give a shorter, reordered list.
std::optional<VPNStringDictionary> dictionary_of(const std::vector<ClientAPI::KeyValue>& list)
{
    // The list has no way to tell "not set" from "set to nothing", so both read back as nil.
    if (list.empty())
        return std::nullopt;
    VPNStringDictionary d;
    for (const ClientAPI::KeyValue& kv : list)
        d.insert_or_assign(kv.key, kv.value); // a later entry with the same key wins
    return d;
}

// The inverse of dictionary_of. Pairs come out in key order because the map is sorted, and a nil
// or an empty dictionary both give an empty list, which clears the field in the record.
std::vector<ClientAPI::KeyValue> list_of(const std::optional<VPNStringDictionary>& dictionary)
{
    std::vector<ClientAPI::KeyValue> list;
    if (dictionary)
        for (const auto& [key, value] : *dictionary)
            list.emplace_back(key, value);
    return list;
}

// Shared by split_list and joined_list, which have to agree on it. Names are joined without
// escaping, so a name that itself contains this character would come back as separate entries.
constexpr char CIPHER_SEPARATOR = ':';

std::optional<std::vector<std::string>> split_list(const std::string& text)
{
    // Without this test an empty field would go on to the splitter instead of reading as nil.
    if (text.empty())
        return std::nullopt;
    std::vector<std::string> out;
    Split::by_char_void<std::vector<std::string>, NullLex>(out, text, CIPHER_SEPARATOR);
    return out;
}

// Joins the names for storage: {"A", "B", "C"} becomes "A:B:C". Nil and an empty list both give an
// empty text, which split_list reads back as nil.
std::string joined_list(const std::optional<std::vector<std::string>>& list)
{
    std::string out;
    if (!list)
        return out;
    for (std::size_t i = 0; i < list->size(); ++i)
    {
        // The separator goes before every name except the first, so the text neither starts nor
        // ends with one of its own.
        if (i)
            out += CIPHER_SEPARATOR;
        out += (*list)[i];
    }
    return out;
}

// The leading unsigned decimal number of the text, blanks before it allowed; 0 when the
// text does not begin with one or the number does not fit.
std::uint64_t leading_unsigned(const std::string& text)
{
    // One index moves through blanks, an optional plus sign and then digits, and whatever follows
    // the digits is ignored: " +1194 udp" gives 1194. A minus sign is not accepted, so "-5" stops
    // before any digit and gives 0.
    std::size_t i = 0;
    // The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage
    // return. Testing it directly keeps the result independent of the current locale.
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    if (i < text.size() && text[i] == '+')
        ++i;
    std::uint64_t value = 0;
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    {
        const auto digit = std::uint64_t(text[i] - '0');
        // The test comes before the multiplication because unsigned arithmetic would wrap without
        // notice. With value 1844674407370955161 a digit of 5 still passes and gives exactly the
        // 64-bit maximum; for a digit of 6 the limit drops to 1844674407370955160, so the function
        // returns 0.
        if (value > (MAX - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return value; // 0 when no digit follows
}

// Narrows by dropping the upper half instead of clamping: 4294967301 becomes 5 and 3000000000
// becomes -1294967296. Values that already fit 32 bits, negative ones included, come through
// unchanged.
std::int32_t low_32_bits(std::int64_t value)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// --- the keyed archive: the coder's archive is a dictionary of values, which the
// configuration fills with the kinds the coder itself has no operation for (data,
// dictionaries, booleans).

using VPNKeyedArchive = platform::NSDictionary;

namespace key {
// These names are the archive's format, used by both encodeWithCoder and initWithCoder. Changing a
// string makes archives written with the old one decode as if the property were missing, so a
// constant may be renamed but its text has to stay.
constexpr const char* fileContent = "fileContent";
constexpr const char* settings = "settings";
constexpr const char* guiVersion = "guiVersion";
constexpr const char* ssoMethods = "ssoMethods";
constexpr const char* hardwareAdressOverride = "hardwareAdressOverride";
constexpr const char* platformVersion = "platformVersion";
constexpr const char* server = "server";
constexpr const char* proto = "proto";
constexpr const char* ipv6 = "ipv6";
constexpr const char* connectionTimeout = "connectionTimeout";
constexpr const char* tunPersist = "tunPersist";
constexpr const char* googleDNSFallback = "googleDNSFallback";
constexpr const char* synchronousDNSLookup = "synchronousDNSLookup";
constexpr const char* autologinSessions = "autologinSessions";
constexpr const char* disableClientCert = "disableClientCert";
constexpr const char* sslDebugLevel = "sslDebugLevel";
constexpr const char* compressionMode = "compressionMode";
constexpr const char* privateKeyPassword = "privateKeyPassword";
constexpr const char* keyDirection = "keyDirection";
constexpr const char* forceCiphersuitesAESCBC = "forceCiphersuitesAESCBC";
constexpr const char* minTLSVersion = "minTLSVersion";
constexpr const char* tlsCertProfile = "tlsCertProfile";
constexpr const char* peerInfo = "peerInfo";
constexpr const char* echo = "echo";
constexpr const char* info = "info";
constexpr const char* clockTick = "clockTick";
} // namespace key

// A nil value adds no entry, and the decoders turn a missing key back into nil, so no separate
// marker for nil is needed. The overloads are chosen by the type the property getter returns.
void encode_object(VPNKeyedArchive& coder, const char* k, const std::optional<std::string>& v)
{
    if (v)
        coder.insert_or_assign(k, platform::NSValue(*v));
}

void encode_object(VPNKeyedArchive& coder, const char* k, const std::optional<platform::NSData>& v)
{
    // Stored as data, not as text. The kind matters on the way back, because decode_data ignores
    // an entry of another kind.
    if (v)
        coder.insert_or_assign(k, platform::NSValue(*v));
}

void encode_object(VPNKeyedArchive& coder, const char* k, const std::optional<VPNStringDictionary>& v)
{
    if (!v)
        return;
    // The map is rebuilt as a nested dictionary with each text wrapped in an NSValue, which is the
    // form decode_dictionary unwraps. The finished dictionary is moved into the archive to avoid a
    // second copy.
    platform::NSDictionary d;
    for (const auto& [dk, dv] : *v)
        d.insert_or_assign(dk, platform::NSValue(dv));
    coder.insert_or_assign(k, platform::NSValue(std::move(d)));
}

// Unlike encode_object this adds an entry even for 0, so an integer property is present in the
// archive whatever its value.
void encode_integer(VPNKeyedArchive& coder, const char* k, std::int64_t v)
{
    coder.insert_or_assign(k, platform::NSValue(v));
}

void encode_bool(VPNKeyedArchive& coder, const char* k, bool v)
{
    coder.insert_or_assign(k, platform::NSValue(v));
}

std::optional<std::string> decode_string(const VPNKeyedArchive& coder, const char* k)
{
    // The pointer leads into the archive, so the text is copied out before returning. Both a
    // missing key and an entry of another kind end in nullopt.
    const platform::NSValue* v = platform::lookup(coder, k);
    if (v && v->string())
        return *v->string();
    return std::nullopt;
}

std::optional<platform::NSData> decode_data(const VPNKeyedArchive& coder, const char* k)
{
    const platform::NSValue* v = platform::lookup(coder, k);
    if (v && v->data())
        return *v->data();
    return std::nullopt;
}

// Entries whose value is not a string are left out: the core can only take texts.
std::optional<VPNStringDictionary> decode_dictionary(const VPNKeyedArchive& coder, const char* k)
{
    const platform::NSValue* v = platform::lookup(coder, k);
    // Collapses "no such key" and "not a dictionary" into one null pointer. A dictionary with no
    // string values at all still gives an empty map here, but the setters store that exactly as
    // they store nil.
    const platform::NSDictionary* d = v ? v->dictionary() : nullptr;
    if (!d)
        return std::nullopt;
    VPNStringDictionary out;
    for (const auto& [dk, dv] : *d)
        if (dv.string())
            out.insert_or_assign(dk, *dv.string());
    return out;
}

// Falls back to 0 when the key is missing or holds no number. For an enumeration 0 is the first
// enumerator, not Default: an archive without the proto key would give UDP.
std::int64_t decode_integer(const VPNKeyedArchive& coder, const char* k)
{
    const platform::NSValue* v = platform::lookup(coder, k);
    return v && v->number() ? v->number()->integerValue() : 0;
}

bool decode_bool(const VPNKeyedArchive& coder, const char* k)
{
    const platform::NSValue* v = platform::lookup(coder, k);
    // Each test guards the next one, so number() is not called on a missing entry and boolValue()
    // is not called on an entry that holds no number.
    return v && v->number() && v->number()->boolValue();
}

} // namespace

// --- properties

std::optional<platform::NSData> VPNConfiguration::fileContent() const
{
    if (config_.content.empty())
        return std::nullopt;
    return platform::NSData(config_.content.begin(), config_.content.end());
}

void VPNConfiguration::setFileContent(const std::optional<platform::NSData>& fileContent)
{
    // Cleared before the nil check, so that passing nil removes a profile set earlier.
    config_.content.clear();
    if (!fileContent)
        return;
    // The core takes the profile as a C text: it ends at the first NUL byte.
    const auto end = std::find(fileContent->begin(), fileContent->end(), std::uint8_t(0));
    // Without a NUL byte, find returns the end and the whole data is kept. The bytes 'A', 'B', 0,
    // 'C' store "AB", and data that starts with NUL stores nothing and so reads back as nil.
    config_.content.assign(fileContent->begin(), end);
}

std::optional<VPNStringDictionary> VPNConfiguration::settings() const
{
    return dictionary_of(config_.contentList);
}

void VPNConfiguration::setSettings(const std::optional<VPNStringDictionary>& settings)
{
    config_.contentList = list_of(settings);
}

std::optional<std::string> VPNConfiguration::guiVersion() const
{
    return vpn_nilIfEmpty(config_.guiVersion);
}

void VPNConfiguration::setGuiVersion(const std::optional<std::string>& guiVersion)
{
    // The record's field is a plain string without a nil state, so nil is stored as an empty text.
    // The other optional string setters below do the same.
    config_.guiVersion = guiVersion.value_or(std::string());
}

std::optional<std::string> VPNConfiguration::ssoMethods() const
{
    return vpn_nilIfEmpty(config_.ssoMethods);
}

void VPNConfiguration::setSsoMethods(const std::optional<std::string>& ssoMethods)
{
    config_.ssoMethods = ssoMethods.value_or(std::string());
}

std::optional<std::string> VPNConfiguration::hardwareAdressOverride() const
{
    return vpn_nilIfEmpty(config_.hwAddrOverride);
}

void VPNConfiguration::setHardwareAdressOverride(const std::optional<std::string>& hardwareAdressOverride)
{
    config_.hwAddrOverride = hardwareAdressOverride.value_or(std::string());
}

std::optional<std::string> VPNConfiguration::platformVersion() const
{
    return vpn_nilIfEmpty(config_.platformVersion);
}

void VPNConfiguration::setPlatformVersion(const std::optional<std::string>& platformVersion)
{
    config_.platformVersion = platformVersion.value_or(std::string());
}

std::optional<std::string> VPNConfiguration::server() const
{
    return vpn_nilIfEmpty(config_.serverOverride);
}

void VPNConfiguration::setServer(const std::optional<std::string>& server)
{
    config_.serverOverride = server.value_or(std::string());
}

std::uint64_t VPNConfiguration::port() const
{
    // The record keeps the port as text, so it is parsed again on every read.
    return leading_unsigned(config_.portOverride);
}

void VPNConfiguration::setPort(std::uint64_t port)
{
    // Port 0 is stored as "0" and not as an empty text. Both read back as 0 through port(), but
    // the record handed out by config() differs.
    config_.portOverride = std::to_string(port);
}

VPNTransportProtocol VPNConfiguration::proto() const
{
    // The getter cannot report failure: a text outside the table is logged by from_text and then
    // reads as Default. The stored text itself is not changed by this.
    return TRANSPORT_PROTOCOLS.from_text(config_.protoOverride).value_or(VPNTransportProtocol::Default);
}

void VPNConfiguration::setProto(VPNTransportProtocol proto)
{
    // A value outside the table is logged and leaves the previous text in place, so the record
    // holds nothing that to_text did not produce or that was not there before. The other
    // enumeration setters follow the same rule.
    if (const auto text = TRANSPORT_PROTOCOLS.to_text(proto))
        config_.protoOverride = *text;
}

VPNIPv6Preference VPNConfiguration::ipv6() const
{
    // An empty field reads as Default here, and so does "default", because the table substitutes
    // the one for the other.
    return IPV6_PREFERENCES.from_text(config_.ipv6).value_or(VPNIPv6Preference::Default);
}

void VPNConfiguration::setIpv6(VPNIPv6Preference ipv6)
{
    if (const auto text = IPV6_PREFERENCES.to_text(ipv6))
        config_.ipv6 = *text;
}

std::int64_t VPNConfiguration::connectionTimeout() const
{
    return config_.connTimeout;
}

void VPNConfiguration::setConnectionTimeout(std::int64_t connectionTimeout)
{
    // The property is 64 bits wide but only the low 32 are kept, so a larger number does not read
    // back as it was written.
    config_.connTimeout = low_32_bits(connectionTimeout);
}

bool VPNConfiguration::tunPersist() const
{
    return config_.tunPersist;
}

void VPNConfiguration::setTunPersist(bool tunPersist)
{
    config_.tunPersist = tunPersist;
}

bool VPNConfiguration::googleDNSFallback() const
{
    return config_.googleDnsFallback;
}

void VPNConfiguration::setGoogleDNSFallback(bool googleDNSFallback)
{
    config_.googleDnsFallback = googleDNSFallback;
}

bool VPNConfiguration::synchronousDNSLookup() const
{
    return config_.synchronousDnsLookup;
}

void VPNConfiguration::setSynchronousDNSLookup(bool synchronousDNSLookup)
{
    config_.synchronousDnsLookup = synchronousDNSLookup;
}

bool VPNConfiguration::autologinSessions() const
{
    return config_.autologinSessions;
}

void VPNConfiguration::setAutologinSessions(bool autologinSessions)
{
    config_.autologinSessions = autologinSessions;
}

bool VPNConfiguration::retryOnAuthFailed() const
{
    return config_.retryOnAuthFailed;
}

void VPNConfiguration::setRetryOnAuthFailed(bool retryOnAuthFailed)
{
    config_.retryOnAuthFailed = retryOnAuthFailed;
}

bool VPNConfiguration::disableClientCert() const
{
    return config_.disableClientCert;
}

void VPNConfiguration::setDisableClientCert(bool disableClientCert)
{
    config_.disableClientCert = disableClientCert;
}

std::int64_t VPNConfiguration::sslDebugLevel() const
{
    return config_.sslDebugLevel;
}

void VPNConfiguration::setSslDebugLevel(std::int64_t sslDebugLevel)
{
    config_.sslDebugLevel = low_32_bits(sslDebugLevel);
}

VPNCompressionMode VPNConfiguration::compressionMode() const
{
    return COMPRESSION_MODES.from_text(config_.compressionMode).value_or(VPNCompressionMode::Default);
}

void VPNConfiguration::setCompressionMode(VPNCompressionMode compressionMode)
{
    if (const auto text = COMPRESSION_MODES.to_text(compressionMode))
        config_.compressionMode = *text;
}

std::optional<std::string> VPNConfiguration::privateKeyPassword() const
{
    return vpn_nilIfEmpty(config_.privateKeyPassword);
}

void VPNConfiguration::setPrivateKeyPassword(const std::optional<std::string>& privateKeyPassword)
{
    config_.privateKeyPassword = privateKeyPassword.value_or(std::string());
}

std::int64_t VPNConfiguration::keyDirection() const
{
    return config_.defaultKeyDirection;
}

void VPNConfiguration::setKeyDirection(std::int64_t keyDirection)
{
    // Negative directions survive the narrowing: -1 becomes 4294967295 as an unsigned number and
    // then -1 again.
    config_.defaultKeyDirection = low_32_bits(keyDirection);
}

bool VPNConfiguration::forceCiphersuitesAESCBC() const
{
    return config_.forceAesCbcCiphersuites;
}

void VPNConfiguration::setForceCiphersuitesAESCBC(bool forceCiphersuitesAESCBC)
{
    config_.forceAesCbcCiphersuites = forceCiphersuitesAESCBC;
}

VPNMinTLSVersion VPNConfiguration::minTLSVersion() const
{
    return MIN_TLS_VERSIONS.from_text(config_.tlsVersionMinOverride).value_or(VPNMinTLSVersion::Default);
}

void VPNConfiguration::setMinTLSVersion(VPNMinTLSVersion minTLSVersion)
{
    // The setter writes the table's text, so Version12 is stored as "tls_1_2" and Default as
    // "default", not as an empty field.
    if (const auto text = MIN_TLS_VERSIONS.to_text(minTLSVersion))
        config_.tlsVersionMinOverride = *text;
}

VPNTLSCertProfile VPNConfiguration::tlsCertProfile() const
{
    return TLS_CERT_PROFILES.from_text(config_.tlsCertProfileOverride).value_or(VPNTLSCertProfile::Default);
}

void VPNConfiguration::setTlsCertProfile(VPNTLSCertProfile tlsCertProfile)
{
    if (const auto text = TLS_CERT_PROFILES.to_text(tlsCertProfile))
        config_.tlsCertProfileOverride = *text;
}

std::optional<std::vector<std::string>> VPNConfiguration::tlsCipherList() const
{
    // The list is split anew on each call, so changing the returned vector has no effect on the
    // record until it is passed to the setter.
    return split_list(config_.tlsCipherList);
}

void VPNConfiguration::setTlsCipherList(const std::optional<std::vector<std::string>>& tlsCipherList)
{
    config_.tlsCipherList = joined_list(tlsCipherList);
}

std::optional<std::vector<std::string>> VPNConfiguration::tlsCiphersuitesList() const
{
    return split_list(config_.tlsCiphersuitesList);
}

void VPNConfiguration::setTlsCiphersuitesList(const std::optional<std::vector<std::string>>& tlsCiphersuitesList)
{
    config_.tlsCiphersuitesList = joined_list(tlsCiphersuitesList);
}

std::optional<VPNStringDictionary> VPNConfiguration::peerInfo() const
{
    return dictionary_of(config_.peerInfo);
}

void VPNConfiguration::setPeerInfo(const std::optional<VPNStringDictionary>& peerInfo)
{
    // Replaces the whole list; entries from an earlier call are not merged in.
    config_.peerInfo = list_of(peerInfo);
}

bool VPNConfiguration::echo() const
{
    return config_.echo;
}

void VPNConfiguration::setEcho(bool echo)
{
    config_.echo = echo;
}

bool VPNConfiguration::info() const
{
    return config_.info;
}

void VPNConfiguration::setInfo(bool info)
{
    config_.info = info;
}

std::uint64_t VPNConfiguration::clockTick() const
{
    return config_.clockTickMS;
}

void VPNConfiguration::setClockTick(std::uint64_t clockTick)
{
    // Keeps the value modulo 2^32, so 4294967297 is stored as 1.
    config_.clockTickMS = static_cast<std::uint32_t>(clockTick);
}

// --- copying and archiving

std::shared_ptr<VPNConfiguration> VPNConfiguration::copy() const
{
    // Copies property by property instead of copying config_, so the new object carries just what
    // is set below, in the form the setters write. An ipv6 field left empty becomes "default" in
    // the copy, which reads the same. A new property has to be added here, in encodeWithCoder and
    // in initWithCoder to be carried by all three.
    auto c = make();
    c->setFileContent(fileContent());
    c->setSettings(settings());
    c->setGuiVersion(guiVersion());
    c->setSsoMethods(ssoMethods());
    c->setHardwareAdressOverride(hardwareAdressOverride());
    c->setPlatformVersion(platformVersion());
    c->setServer(server());
    c->setProto(proto());
    c->setIpv6(ipv6());
    c->setConnectionTimeout(connectionTimeout());
    c->setTunPersist(tunPersist());
    c->setGoogleDNSFallback(googleDNSFallback());
    c->setSynchronousDNSLookup(synchronousDNSLookup());
    c->setAutologinSessions(autologinSessions());
    c->setDisableClientCert(disableClientCert());
    c->setSslDebugLevel(sslDebugLevel());
    c->setCompressionMode(compressionMode());
    c->setPrivateKeyPassword(privateKeyPassword());
    c->setKeyDirection(keyDirection());
    c->setForceCiphersuitesAESCBC(forceCiphersuitesAESCBC());
    c->setMinTLSVersion(minTLSVersion());
    c->setTlsCertProfile(tlsCertProfile());
    c->setPeerInfo(peerInfo());
    c->setEcho(echo());
    c->setInfo(info());
    c->setClockTick(clockTick());
    return c;
}

void VPNConfiguration::encodeWithCoder(platform::NSCoder& encoder) const
{
    // Works on a copy of the coder's archive, so entries already there under other keys are kept.
    // The coder itself changes only at the last step, when the filled archive replaces its old
    // one.
    VPNKeyedArchive coder = encoder.archive();
    encode_object(coder, key::fileContent, fileContent());
    encode_object(coder, key::settings, settings());
    encode_object(coder, key::guiVersion, guiVersion());
    encode_object(coder, key::ssoMethods, ssoMethods());
    encode_object(coder, key::hardwareAdressOverride, hardwareAdressOverride());
    encode_object(coder, key::platformVersion, platformVersion());
    encode_object(coder, key::server, server());
    // Enumerations are archived as their numbers, not as the core's texts. Renumbering an
    // enumerator would therefore change the meaning of existing archives, even if its table were
    // adjusted to match.
    encode_integer(coder, key::proto, static_cast<std::int64_t>(proto()));
    encode_integer(coder, key::ipv6, static_cast<std::int64_t>(ipv6()));
    encode_integer(coder, key::connectionTimeout, connectionTimeout());
    encode_bool(coder, key::tunPersist, tunPersist());
    encode_bool(coder, key::googleDNSFallback, googleDNSFallback());
    encode_bool(coder, key::synchronousDNSLookup, synchronousDNSLookup());
    encode_bool(coder, key::autologinSessions, autologinSessions());
    encode_bool(coder, key::disableClientCert, disableClientCert());
    encode_integer(coder, key::sslDebugLevel, sslDebugLevel());
    encode_integer(coder, key::compressionMode, static_cast<std::int64_t>(compressionMode()));
    encode_object(coder, key::privateKeyPassword, privateKeyPassword());
    encode_integer(coder, key::keyDirection, keyDirection());
    encode_bool(coder, key::forceCiphersuitesAESCBC, forceCiphersuitesAESCBC());
    encode_integer(coder, key::minTLSVersion, static_cast<std::int64_t>(minTLSVersion()));
    encode_integer(coder, key::tlsCertProfile, static_cast<std::int64_t>(tlsCertProfile()));
    encode_object(coder, key::peerInfo, peerInfo());
    encode_bool(coder, key::echo, echo());
    encode_bool(coder, key::info, info());
    // A value stored by setClockTick fits in 32 bits, so the cast to a signed 64-bit integer keeps
    // it unchanged.
    encode_integer(coder, key::clockTick, static_cast<std::int64_t>(clockTick()));
    encoder = platform::NSCoder(std::move(coder));
}

std::shared_ptr<VPNConfiguration> VPNConfiguration::initWithCoder(const platform::NSCoder& decoder)
{
    const VPNKeyedArchive& coder = decoder.archive();
    // Starting from a default object matters for the enumerations: when a setter below rejects a
    // number, the field keeps its default.
    auto c = make();
    c->setFileContent(decode_data(coder, key::fileContent));
    c->setSettings(decode_dictionary(coder, key::settings));
    c->setGuiVersion(decode_string(coder, key::guiVersion));
    c->setSsoMethods(decode_string(coder, key::ssoMethods));
    c->setHardwareAdressOverride(decode_string(coder, key::hardwareAdressOverride));
    c->setPlatformVersion(decode_string(coder, key::platformVersion));
    c->setServer(decode_string(coder, key::server));
    // The cast is well defined for any archived number because the enumeration has a fixed 64-bit
    // underlying type. The range check happens in the setter: an archived 9 is logged as
    // "Incorrect protocol value: 9" and not stored.
    c->setProto(static_cast<VPNTransportProtocol>(decode_integer(coder, key::proto)));
    c->setIpv6(static_cast<VPNIPv6Preference>(decode_integer(coder, key::ipv6)));
    c->setConnectionTimeout(decode_integer(coder, key::connectionTimeout));
    c->setTunPersist(decode_bool(coder, key::tunPersist));
    c->setGoogleDNSFallback(decode_bool(coder, key::googleDNSFallback));
    c->setSynchronousDNSLookup(decode_bool(coder, key::synchronousDNSLookup));
    c->setAutologinSessions(decode_bool(coder, key::autologinSessions));
    c->setDisableClientCert(decode_bool(coder, key::disableClientCert));
    c->setSslDebugLevel(decode_integer(coder, key::sslDebugLevel));
    c->setCompressionMode(static_cast<VPNCompressionMode>(decode_integer(coder, key::compressionMode)));
    c->setPrivateKeyPassword(decode_string(coder, key::privateKeyPassword));
    c->setKeyDirection(decode_integer(coder, key::keyDirection));
    c->setForceCiphersuitesAESCBC(decode_bool(coder, key::forceCiphersuitesAESCBC));
    c->setMinTLSVersion(static_cast<VPNMinTLSVersion>(decode_integer(coder, key::minTLSVersion)));
    c->setTlsCertProfile(static_cast<VPNTLSCertProfile>(decode_integer(coder, key::tlsCertProfile)));
    c->setPeerInfo(decode_dictionary(coder, key::peerInfo));
    c->setEcho(decode_bool(coder, key::echo));
    c->setInfo(decode_bool(coder, key::info));
    c->setClockTick(static_cast<std::uint64_t>(decode_integer(coder, key::clockTick)));
    return c;
}

// --- enumerations

std::optional<VPNTransportProtocol> VPNConfiguration::getTransportProtocolFromValue(const std::string& value)
{
    // Unlike proto(), which falls back to Default, this passes nullopt on, so the caller can tell
    // an unknown text from the default.
    return TRANSPORT_PROTOCOLS.from_text(value);
}

std::optional<std::string> VPNConfiguration::getValueFromTransportProtocol(VPNTransportProtocol protocol)
{
    return TRANSPORT_PROTOCOLS.to_text(protocol);
}

std::optional<VPNIPv6Preference> VPNConfiguration::getIPv6PreferenceFromValue(const std::string& value)
{
    // An empty text gives Default and not nullopt, because the table reads it as "default".
    return IPV6_PREFERENCES.from_text(value);
}

std::optional<std::string> VPNConfiguration::getValueFromIPv6Preference(VPNIPv6Preference preference)
{
    return IPV6_PREFERENCES.to_text(preference);
}

std::optional<VPNCompressionMode> VPNConfiguration::getCompressionModeFromValue(const std::string& value)
{
    return COMPRESSION_MODES.from_text(value);
}

std::optional<std::string> VPNConfiguration::getValueFromCompressionMode(VPNCompressionMode mode)
{
    // Asym, with value 2, gives "asym". The result is nullopt just for a number outside 0 to 3,
    // which an enumerator can hold only through a cast.
    return COMPRESSION_MODES.to_text(mode);
}

std::optional<VPNMinTLSVersion> VPNConfiguration::getMinTLSFromValue(const std::string& value)
{
    // Expects the core's spelling: "tls_1_2" gives Version12, while "1.2" or "TLS_1_2" is logged
    // and gives nullopt.
    return MIN_TLS_VERSIONS.from_text(value);
}

std::optional<std::string> VPNConfiguration::getValueFromMinTLS(VPNMinTLSVersion version)
{
    return MIN_TLS_VERSIONS.to_text(version);
}

std::optional<VPNTLSCertProfile> VPNConfiguration::getTLSCertProfileFromValue(const std::string& value)
{
    return TLS_CERT_PROFILES.from_text(value);
}

std::optional<std::string> VPNConfiguration::getValueFromTLSCertProfile(VPNTLSCertProfile profile)
{
    // Uses the same table as the property, so the text returned here is the one setTlsCertProfile
    // stores: SuiteB gives "suiteb".
    return TLS_CERT_PROFILES.to_text(profile);
}

} // namespace quor
