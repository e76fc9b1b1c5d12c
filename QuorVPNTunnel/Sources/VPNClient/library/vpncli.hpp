// The client API: the one object through which an application drives the client core.
// The application derives from VPNClient, implements its hooks (events, log lines,
// connection-timeout policy, external key, the tunnel builder) and then evaluates a
// profile, hands over credentials and gives a thread to connect(), which returns when the
// connection has ended. stop, pause, resume, reconnect, post_cc_msg and the statistics
// getters may be called from any thread once the connection is set up.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/client/tun_builder.hpp"
#include "core/foundation/stop.hpp"
#include "core/tls/ssl_api.hpp"
#include "QuorVPNTunnel/Sources/VPNClient/library/log_channel.hpp"
#include "QuorVPNTunnel/Sources/VPNClient/library/vpncli_records.hpp"

namespace quor::ClientAPI {

namespace Private {
class ClientState;
} // namespace Private

// The status of a connect that ended with an exception: its text made printable and cut
// to 256 characters, and the name of its error code when it carries one.
Status status_from_exception(const std::exception& e);

class VPNClient : public TunBuilderBase, public LogReceiver, private ExternalPKIBase
{
  public:
    // Statistics: the eight traffic counters, then one counter per error code.
    static constexpr int N_TRAFFIC_STATS = 8;
    static constexpr int N_STATS = 76;
    static constexpr int MAX_PROFILE_SIZE = 262144;
    static constexpr std::size_t MAX_MESSAGE_CHARS = 256; // status and error texts
    // Longest time since the last packet that transport_stats reports: one day.
    static constexpr std::uint32_t LAST_PACKET_RECEIVED_MAX = 86400u * 1024u;

    VPNClient();
    ~VPNClient() override;

    VPNClient(const VPNClient&) = delete;
    VPNClient& operator=(const VPNClient&) = delete;

    // --- without a client object
    static EvalConfig eval_config_static(const Config& config);
    static MergeConfig merge_config_static(const std::string& path, bool follow_references);
    static MergeConfig merge_config_string_static(const std::string& profile_content);
    static int max_profile_size() { return MAX_PROFILE_SIZE; }
    static bool parse_dynamic_challenge(const std::string& cookie, DynamicChallenge& dc);
    static std::string platform();
    static std::string copyright();
    static std::string crypto_self_test();
    static int stats_n() { return N_STATS; }
    static std::string stats_name(int index);

    // --- the application's thread, before connect
    EvalConfig eval_config(const Config& config);
    Status provide_creds(const ProvideCreds& creds);
    // Runs the whole connection on the calling thread.
    Status connect();

    // --- any thread
    void stop();
    void pause(const std::string& reason);
    void resume();
    void reconnect(int seconds);
    void post_cc_msg(const std::string& msg);
    ConnectionInfo connection_info();
    bool session_token(SessionToken& tok);
    std::int64_t stats_value(int index) const;
    std::vector<std::int64_t> stats_bundle() const;
    InterfaceStats tun_stats() const;
    TransportStats transport_stats() const;

    // --- hooks
    virtual bool socket_protect(int socket, std::string remote, bool ipv6);
    virtual bool pause_on_connection_timeout() = 0;
    virtual void event(const Event& ev) = 0;
    void log(const LogInfo& info) override = 0;
    virtual void external_pki_cert_request(ExternalPKICertRequest& req) = 0;
    virtual void external_pki_sign_request(ExternalPKISignRequest& req) = 0;
    virtual bool remote_override_enabled();
    virtual void remote_override(RemoteOverride& ro);
    virtual void clock_tick();

  protected:
    // The steps of connect(), in order.
    virtual void connect_attach();
    virtual void connect_pre_run();
    virtual void connect_run();
    virtual void connect_session_stop();
    // An application Stop whose stop also stops this connection; none by default.
    virtual Stop* get_async_stop();

  private:
    friend class Private::ClientState;
    friend class MyClientEvents;

    // DISCONNECTED ends the clock tick.
    void on_disconnected();

    bool sign(const std::string& data, std::string& sig, const std::string& algorithm) override;

    Status do_connect();
    // The set-up; false when it ended early, with status filled. started is set once the
    // connect machine has been started.
    bool connect_setup(Status& status, bool& started);
    void external_pki_error(const ExternalPKIRequestBase& req, std::size_t err_type);
    bool ready() const;

    std::unique_ptr<Private::ClientState> state_;
};

} // namespace quor::ClientAPI
