// The plain records that the application and the client core exchange through the client
// API: settings, credentials, evaluation and connect results, events, log lines,
// connection data and statistics. Every record is a default-constructible value type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quor::ClientAPI {

struct KeyValue
{
    KeyValue() = default;
    KeyValue(std::string key_arg, std::string value_arg) : key(std::move(key_arg)), value(std::move(value_arg)) {}

    std::string key;
    std::string value;
};

// The settings handed to eval_config, in the order the application fills them.
struct Config
{
    std::string content;               // profile text
    std::vector<KeyValue> contentList; // extra directives, merged at priority 0
    std::string guiVersion;
    std::string ssoMethods;
    std::string hwAddrOverride;
    std::string platformVersion;
    std::string serverOverride;
    std::string portOverride;
    std::string protoOverride;
    std::string ipv6;    // "no", "yes" or "default"
    int connTimeout = 0; // seconds; 0 or less: none
    bool tunPersist = false;
    bool googleDnsFallback = false;
    bool synchronousDnsLookup = false; // accepted; no effect
    bool autologinSessions = true;
    bool retryOnAuthFailed = false;
    std::string externalPkiAlias;
    bool disableClientCert = false;
    int sslDebugLevel = 0;
    std::string compressionMode; // "no", "yes" or "asym"
    std::string privateKeyPassword;
    int defaultKeyDirection = -1;
    bool forceAesCbcCiphersuites = false; // accepted; no effect
    std::string tlsVersionMinOverride;
    std::string tlsCertProfileOverride;
    std::string tlsCipherList;
    std::string tlsCiphersuitesList;
    std::vector<KeyValue> peerInfo;
    std::string proxyHost;
    std::string proxyPort;
    std::string proxyUsername;
    std::string proxyPassword;
    bool proxyAllowCleartextAuth = false;
    bool altProxy = false; // accepted; no effect
    bool dco = false;      // must stay false: this build has no kernel data channel
    bool echo = false;
    bool info = false;
    bool allowLocalLanAccess = false;
    std::uint32_t clockTickMS = 0; // 0: no clock tick
    std::string gremlinConfig;     // must stay empty
    bool wintun = false;           // accepted; no effect
};

struct ServerEntry
{
    std::string server;
    std::string friendlyName;
};

// What evaluating a profile found.
struct EvalConfig
{
    bool error = false;
    std::string message;
    std::string lockedUsername;
    std::string profileName;
    std::string friendlyName;
    bool autologin = false;
    bool externalPki = false;
    std::string staticChallenge;
    bool staticChallengeEcho = false;
    bool privateKeyPasswordRequired = false;
    bool allowPasswordSave = false;
    std::string remoteHost;
    std::string remotePort;
    std::string remoteProto;
    std::vector<ServerEntry> serverList;
    std::string windowsDriver;
};

struct ProvideCreds
{
    std::string username;
    std::string password;
    std::string response;               // static-challenge response
    std::string dynamicChallengeCookie; // "CRV1:..." of a dynamic challenge
    bool replacePasswordWithSessionID = false;
    bool cachePassword = false;
};

struct DynamicChallenge
{
    std::string challenge;
    bool echo = false;
    bool responseRequired = false;
    std::string stateID;
};

struct Status
{
    bool error = false;
    std::string status; // an Error::Type name, or empty
    std::string message;
};

struct Event
{
    bool error = false;
    bool fatal = false;
    std::string name;
    std::string info;
};

struct ConnectionInfo
{
    bool defined = false;
    std::string user;
    std::string serverHost;
    std::string serverPort;
    std::string serverProto;
    std::string serverIP;
    std::string vpnIPv4;
    std::string vpnIPv6;
    std::string gatewayIPv4;
    std::string gatewayIPv6;
    std::string clientIP;
    std::string tunName;
};

struct SessionToken
{
    std::string username;
    std::string session; // the session id
};

// Seen from the tunnel interface: "in" is what the core wrote to the tunnel.
struct InterfaceStats
{
    std::int64_t bytesIn = 0;
    std::int64_t packetsIn = 0;
    std::int64_t errorsIn = 0;
    std::int64_t bytesOut = 0;
    std::int64_t packetsOut = 0;
    std::int64_t errorsOut = 0;
};

struct TransportStats
{
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
    std::int64_t packetsIn = 0;
    std::int64_t packetsOut = 0;
    // Time since the last packet from the server in 1/1024 s, or -1 when there was none
    // within a day.
    std::int32_t lastPacketReceived = -1;
};

struct LogInfo
{
    LogInfo() = default;
    explicit LogInfo(std::string text_arg) : text(std::move(text_arg)) {}

    std::string text; // one line, ending with a newline
};

struct ExternalPKIRequestBase
{
    bool error = false;
    std::string errorText;
    bool invalidAlias = false;
    std::string alias;
};

struct ExternalPKICertRequest : public ExternalPKIRequestBase
{
    std::string cert;      // PEM
    std::string certChain; // PEM
};

struct ExternalPKISignRequest : public ExternalPKIRequestBase
{
    std::string data;      // base64 of the bytes to sign
    std::string signature; // base64, filled by the application
    std::string algorithm;
};

struct RemoteOverride
{
    std::string host;
    std::string ip;
    std::string port;
    std::string proto;
    std::string error; // not empty: no override can be given
};

struct MergeConfig
{
    std::string status;
    std::string errorText;
    std::string basename;
    std::string profileContent;
    std::vector<std::string> refPathList;
};

} // namespace quor::ClientAPI
