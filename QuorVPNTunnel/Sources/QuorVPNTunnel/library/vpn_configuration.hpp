// The connection settings the provider gives the adapter: a thin wrapper around the
// client API's settings record. Every property reads from and writes to a field of the
// record on each access; five of them are enumerations stored as the texts the core
// parses. The object copies itself and archives itself into a keyed archive.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Foundation/ns_coder.hpp"
#include "platform/Foundation/ns_value.hpp"
#include "QuorVPNTunnel/Sources/VPNClient/library/vpncli_records.hpp"

namespace quor {

enum class VPNTransportProtocol : std::int64_t
{
    UDP = 0,
    TCP = 1,
    Adaptive = 2,
    Default = 3, // no override
};

enum class VPNIPv6Preference : std::int64_t
{
    Enabled = 0,
    Disabled = 1,
    Default = 2,
};

enum class VPNCompressionMode : std::int64_t
{
    Enabled = 0,
    Disabled = 1,
    Asym = 2,
    Default = 3, // no override
};

enum class VPNMinTLSVersion : std::int64_t
{
    Disabled = 0,
    Version10 = 1,
    Version11 = 2,
    Version12 = 3,
    Default = 4,
};

enum class VPNTLSCertProfile : std::int64_t
{
    Legacy = 0,
    Preferred = 1,
    SuiteB = 2,
    LegacyDefault = 3,
    PreferredDefault = 4,
    Default = 5,
};

// A dictionary of string keys and string values, enumerated in key order.
using VPNStringDictionary = std::map<std::string, std::string>;

class VPNConfiguration
{
  public:
    static constexpr bool supportsSecureCoding() { return true; }

    VPNConfiguration() = default;
    static std::shared_ptr<VPNConfiguration> make() { return std::make_shared<VPNConfiguration>(); }

    // The profile bytes; nil when empty. Written up to the first NUL byte.
    std::optional<platform::NSData> fileContent() const;
    void setFileContent(const std::optional<platform::NSData>& fileContent);
    // Extra directives; nil when none.
    std::optional<VPNStringDictionary> settings() const;
    void setSettings(const std::optional<VPNStringDictionary>& settings);
    std::optional<std::string> guiVersion() const;
    void setGuiVersion(const std::optional<std::string>& guiVersion);
    std::optional<std::string> ssoMethods() const;
    void setSsoMethods(const std::optional<std::string>& ssoMethods);
    std::optional<std::string> hardwareAdressOverride() const;
    void setHardwareAdressOverride(const std::optional<std::string>& hardwareAdressOverride);
    std::optional<std::string> platformVersion() const;
    void setPlatformVersion(const std::optional<std::string>& platformVersion);
    std::optional<std::string> server() const;
    void setServer(const std::optional<std::string>& server);
    // 0 when the stored text does not begin with a number that fits.
    std::uint64_t port() const;
    void setPort(std::uint64_t port);
    VPNTransportProtocol proto() const;
    void setProto(VPNTransportProtocol proto);
    VPNIPv6Preference ipv6() const;
    void setIpv6(VPNIPv6Preference ipv6);
    std::int64_t connectionTimeout() const;
    void setConnectionTimeout(std::int64_t connectionTimeout);
    bool tunPersist() const;
    void setTunPersist(bool tunPersist);
    bool googleDNSFallback() const;
    void setGoogleDNSFallback(bool googleDNSFallback);
    bool synchronousDNSLookup() const;
    void setSynchronousDNSLookup(bool synchronousDNSLookup);
    bool autologinSessions() const;
    void setAutologinSessions(bool autologinSessions);
    bool retryOnAuthFailed() const;
    void setRetryOnAuthFailed(bool retryOnAuthFailed);
    bool disableClientCert() const;
    void setDisableClientCert(bool disableClientCert);
    std::int64_t sslDebugLevel() const;
    void setSslDebugLevel(std::int64_t sslDebugLevel);
    VPNCompressionMode compressionMode() const;
    void setCompressionMode(VPNCompressionMode compressionMode);
    std::optional<std::string> privateKeyPassword() const;
    void setPrivateKeyPassword(const std::optional<std::string>& privateKeyPassword);
    std::int64_t keyDirection() const;
    void setKeyDirection(std::int64_t keyDirection);
    bool forceCiphersuitesAESCBC() const;
    void setForceCiphersuitesAESCBC(bool forceCiphersuitesAESCBC);
    VPNMinTLSVersion minTLSVersion() const;
    void setMinTLSVersion(VPNMinTLSVersion minTLSVersion);
    VPNTLSCertProfile tlsCertProfile() const;
    void setTlsCertProfile(VPNTLSCertProfile tlsCertProfile);
    // Stored as one text joined with ":"; nil when empty.
    std::optional<std::vector<std::string>> tlsCipherList() const;
    void setTlsCipherList(const std::optional<std::vector<std::string>>& tlsCipherList);
    std::optional<std::vector<std::string>> tlsCiphersuitesList() const;
    void setTlsCiphersuitesList(const std::optional<std::vector<std::string>>& tlsCiphersuitesList);
    std::optional<VPNStringDictionary> peerInfo() const;
    void setPeerInfo(const std::optional<VPNStringDictionary>& peerInfo);
    bool echo() const;
    void setEcho(bool echo);
    bool info() const;
    void setInfo(bool info);
    // Milliseconds; 0: no clock tick.
    std::uint64_t clockTick() const;
    void setClockTick(std::uint64_t clockTick);

    // A new configuration carrying the copied properties (port, retryOnAuthFailed and
    // the two cipher lists are not carried: the copy has their defaults).
    std::shared_ptr<VPNConfiguration> copy() const;
    // The same properties as copy(), each under its own name.
    void encodeWithCoder(platform::NSCoder& coder) const;
    // From the defaults, each archived property written through its setter; a missing key
    // (or a value of another type) reads as nil, 0 or NO.
    static std::shared_ptr<VPNConfiguration> initWithCoder(const platform::NSCoder& coder);

    // --- for the adapter
    ClientAPI::Config config() const { return config_; }

    // Enumerations to and from the core's texts. An empty text reads as the enumeration's
    // "no override" value. A value or text outside the table is a programming error: the
    // conversion logs "Incorrect <name> value: <value>" and answers nothing.
    static std::optional<VPNTransportProtocol> getTransportProtocolFromValue(const std::string& value);
    static std::optional<std::string> getValueFromTransportProtocol(VPNTransportProtocol protocol);
    static std::optional<VPNIPv6Preference> getIPv6PreferenceFromValue(const std::string& value);
    static std::optional<std::string> getValueFromIPv6Preference(VPNIPv6Preference preference);
    static std::optional<VPNCompressionMode> getCompressionModeFromValue(const std::string& value);
    static std::optional<std::string> getValueFromCompressionMode(VPNCompressionMode mode);
    static std::optional<VPNMinTLSVersion> getMinTLSFromValue(const std::string& value);
    static std::optional<std::string> getValueFromMinTLS(VPNMinTLSVersion version);
    static std::optional<VPNTLSCertProfile> getTLSCertProfileFromValue(const std::string& value);
    static std::optional<std::string> getValueFromTLSCertProfile(VPNTLSCertProfile profile);

  private:
    ClientAPI::Config config_;
};

} // namespace quor
