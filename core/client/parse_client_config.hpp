// Evaluation of a profile before anybody connects with it: reads the profile text and
// the application's key/value settings under the profile budget, adds the directives
// every client profile implies, and sums up what the user interface needs (fixed user
// name, embedded password, autologin, external key, server list, first remote), the
// profile's peer-information values and its scramble setting. It also builds the
// protocol and TLS settings from the same options, so that a profile the connection
// would refuse is refused here, with a message instead of an exception.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/option_list.hpp"
#include "core/foundation/peer_info.hpp"
#include "core/foundation/scramble_setting.hpp"
#include "core/tls/mbedtls_context.hpp"
#include "core/protocol/proto_context.hpp"
#include "core/transport/remote_list.hpp"

namespace quor {

class ParseClientConfig
{
  public:
    struct ServerEntry
    {
        std::string server;
        std::string friendlyName;
    };
    using ServerList = std::vector<ServerEntry>;

    struct RemoteItem
    {
        std::string host;
        std::string port;
        std::string proto;
    };

    // A failure message holds at most this many characters, plus "..." when it was cut.
    static constexpr std::size_t MAX_MESSAGE_CHARS = 256;
    // Entries of the server list beyond this many are dropped.
    static constexpr std::size_t MAX_SERVER_LIST = 4096;

    // Reads and evaluates profile text plus the application's settings (may be null; it
    // is sorted in place) into `options`, which is cleared first. Never throws for a
    // bad profile: the result carries error() and message().
    static ParseClientConfig parse(const std::string& content, OptionList::KeyValueList* content_list,
                                   OptionList& options);

    // Evaluates a list that is already read and indexed; never throws for a bad profile.
    explicit ParseClientConfig(const OptionList& options);

    // The scramble method of a method word ("xormask", ...); none for any other word.
    static ScrambleMethod from_string(std::string_view word);

    // "setenv opt DIRECTIVE ..." becomes "DIRECTIVE ...".
    static void process_setenv_opt(OptionList& options);
    // Word `index` of `o` as "0" or "1"; anything else is an option error under `title`.
    static bool parse_bool(const Option& o, const std::string& title, std::size_t index);
    static bool is_external_pki(const OptionList& options);
    static bool is_autologin(const OptionList& options, bool auth_user_pass, const std::vector<std::string>& user_pass);

    bool error() const { return error_; }
    const std::string& message() const { return message_; }
    const std::string& lockedUsername() const { return lockedUsername_; }
    const std::string& profileName() const { return profileName_; }
    const std::string& friendlyName() const { return friendlyName_; }
    const Scramble& scramble() const { return scramble_; }
    bool autologin() const { return autologin_; }
    bool clientCertEnabled() const { return clientCertEnabled_; }
    bool externalPki() const { return externalPki_; }
    bool pushPeerInfo() const { return pushPeerInfo_; }
    const std::string& staticChallenge() const { return staticChallenge_; }
    bool staticChallengeEcho() const { return staticChallengeEcho_; }
    bool privateKeyPasswordRequired() const { return privateKeyPasswordRequired_; }
    bool allowPasswordSave() const { return allowPasswordSave_; }
    const ServerList& serverList() const { return serverList_; }
    bool hasEmbeddedPassword() const { return hasEmbeddedPassword_; }
    const std::string& embeddedPassword() const { return embeddedPassword_; }
    const RemoteList::Ptr& remoteList() const { return remoteList_; }
    const RemoteItem& firstRemote() const { return firstRemote_; }
    const PeerInfo::Set::Ptr& peerInfoUV() const { return peerInfoUV_; }
    const ProtoContext::Config::Ptr& protoConfig() const { return protoConfig_; }
    const MbedTLSContext::Config::Ptr& tlsConfig() const { return tlsConfig_; }
    const std::string& devName() const { return devName_; }
    const std::string& windowsDriver() const { return windowsDriver_; }

  private:
    ParseClientConfig() = default;
    static ParseClientConfig error_result(const std::string& message);

    void evaluate(const OptionList& options);
    // False when the evaluation ends here (a server-locked profile).
    bool process_setenv(const OptionList& options, PeerInfo::Set& uv);
    void add_server(std::string server, std::string friendly_name);
    void parse_auth_user_pass(const OptionList& options, bool& auth_user_pass, std::vector<std::string>& user_pass);
    void read_host_list(const OptionList& options);
    void check_private_key(const OptionList& options);
    void fail(const std::string& prefix, const char* what);

    bool error_ = false;
    std::string message_;
    std::string lockedUsername_;
    std::string profileName_;
    std::string friendlyName_;
    Scramble scramble_;
    bool autologin_ = false;
    bool clientCertEnabled_ = true;
    bool externalPki_ = false;
    bool pushPeerInfo_ = false;
    std::string staticChallenge_;
    bool staticChallengeEcho_ = false;
    bool privateKeyPasswordRequired_ = false;
    bool allowPasswordSave_ = true;
    ServerList serverList_;
    bool hasEmbeddedPassword_ = false;
    std::string embeddedPassword_;
    RemoteList::Ptr remoteList_;
    RemoteItem firstRemote_;
    PeerInfo::Set::Ptr peerInfoUV_;
    ProtoContext::Config::Ptr protoConfig_;
    MbedTLSContext::Config::Ptr tlsConfig_;
    std::string devName_;
    std::string windowsDriver_;
};

} // namespace quor
