// What the client sends as user name and password in the key exchange: the user's own
// credentials, a static-challenge response or a dynamic-challenge answer, and after a
// successful login the server's session id in place of the password.
#pragma once

#include <mutex>
#include <string>

#include "core/foundation/exception.hpp"
#include "core/foundation/rc.hpp"

namespace quor {

// The server's dynamic challenge ("CRV1:flags:state:user-b64:text") and the two password
// forms of the challenge/response protocol.
class ChallengeResponse : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<ChallengeResponse>;

    QUOR_SIMPLE_EXCEPTION(dynamic_challenge_parse_error);

    explicit ChallengeResponse(const std::string& cookie) { init(cookie); }
    // A cookie that is neither dynamic nor holds a ':' is taken as a bare state id.
    ChallengeResponse(const std::string& cookie, const std::string& username);

    static bool is_dynamic(const std::string& s);

    // "CRV1::<state id>::<response>"
    std::string construct_dynamic_password(const std::string& response) const;
    // "SCRV1:<base64 password>:<base64 response>"
    static std::string construct_static_password(const std::string& password, const std::string& response);

    bool get_echo() const noexcept { return echo_; }
    bool get_response_required() const noexcept { return response_required_; }
    const std::string& get_state_id() const noexcept { return state_id_; }
    const std::string& get_username() const noexcept { return username_; }
    const std::string& get_challenge_text() const noexcept { return challenge_text_; }

  private:
    void init(const std::string& cookie);

    bool echo_ = false;
    bool response_required_ = false;
    std::string state_id_;
    std::string username_;
    std::string challenge_text_;
};

class ClientCreds : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<ClientCreds>;

    ClientCreds() = default;
    ClientCreds(const ClientCreds&) = delete;
    ClientCreds& operator=(const ClientCreds&) = delete;
    ~ClientCreds();

    void set_username(const std::string& username) { username_ = username; }
    void set_password(const std::string& password);
    void set_response(const std::string& response);
    void set_replace_password_with_session_id(bool value) noexcept { replace_password_with_session_id_ = value; }
    bool get_replace_password_with_session_id() const noexcept { return replace_password_with_session_id_; }
    void enable_password_cache(bool value) noexcept { password_cache_ = value; }

    // An empty cookie leaves the credentials as they are; a bad one throws
    // dynamic_challenge_parse_error and also leaves them as they are.
    void set_dynamic_challenge_cookie(const std::string& cookie, const std::string& username);

    std::string get_username() const;
    std::string get_password() const;
    bool username_defined() const noexcept { return !username_.empty(); }
    bool password_defined() const noexcept { return !password_.empty(); }
    bool session_id_defined() const noexcept { return session_id_defined_; }

    // The session-id changes happen on the connection's thread while the client API may
    // read the token from another; both sides take token_mutex_.
    void set_session_id(const std::string& user, const std::string& session_id);
    // The user name and the session id, when a session id has replaced the password.
    bool get_session_token(std::string& username, std::string& session_id) const;
    // After a failed login with the session id: puts the saved real password back, once.
    bool can_retry_auth_with_cached_password();
    void purge_session_id();

    // Which kind of credentials is in use, for the log; never the secrets themselves.
    std::string auth_info() const;

  private:
    bool retry_with_cached_password(); // with token_mutex_ held

    mutable std::mutex token_mutex_;
    std::string username_;
    std::string password_;
    bool password_cache_ = false;
    bool did_replace_password_with_session_id_ = false;
    std::string password_save_;
    std::string response_;
    ChallengeResponse::Ptr dynamic_challenge_;
    bool replace_password_with_session_id_ = false;
    bool session_id_defined_ = false;
};

} // namespace quor
