// Credentials and the challenge/response password forms.
#include "core/client/client_creds.hpp"

#include <string_view>
#include <vector>

#include "core/foundation/base64.hpp"
#include "core/foundation/buffer.hpp"
#include "core/foundation/split.hpp"

namespace quor {

// Turns the user's input and the server's challenge into the name and password that get_username()
// and get_password() return. A challenge cookie is parsed into a ChallengeResponse, and while
// ClientCreds holds one it takes precedence over the stored name and password. After a login
// set_session_id() puts the session id in password_, drops the challenge and, with the cache
// enabled, keeps the real password in password_save_. retry_with_cached_password() can move that
// copy back. These session-id steps run under token_mutex_.
ChallengeResponse::ChallengeResponse(const std::string& cookie, const std::string& username)
{
    if (is_dynamic(cookie) || cookie.find(':') != std::string::npos)
    {
        init(cookie);
    }
    else
    {
        state_id_ = cookie;
        username_ = username;
    }
}

bool ChallengeResponse::is_dynamic(const std::string& s)
{
    return s.size() >= 5 && s.compare(0, 5, "CRV1:") == 0;
}

void ChallengeResponse::init(const std::string& cookie)
{
    std::vector<std::string> fields;
    // At most four splits, so the challenge text keeps its own colons: "CRV1:R,E:abc:dXNlcg==:PIN:
    // now" gives state id "abc", user "user" and text "PIN: now".
    Split::by_char_void<std::vector<std::string>, NullLex>(fields, cookie, ':', 0, 4);
    // A cookie such as "abc:def" reaches this point through the two-argument constructor and fails
    // here.
    if (fields.size() != 5 || fields[0] != "CRV1")
        throw dynamic_challenge_parse_error();

    std::vector<std::string> flags;
    Split::by_char_void<std::vector<std::string>, NullLex>(flags, fields[1], ',');
    for (const auto& f : flags)
    {
        // Unknown flags are skipped, and a missing flag leaves its member false.
        if (f == "E")
            echo_ = true;
        else if (f == "R")
            response_required_ = true;
    }
    state_id_ = fields[2];
    try
    {
        // A decoding failure becomes the same exception as a wrong field count, so callers handle
        // one type.
        username_ = base64->decode(fields[3]);
    }
    catch (const std::exception&)
    {
        throw dynamic_challenge_parse_error();
    }
    challenge_text_ = fields[4];
}

std::string ChallengeResponse::construct_dynamic_password(const std::string& response) const
{
    return "CRV1::" + state_id_ + "::" + response;
}

std::string ChallengeResponse::construct_static_password(const std::string& password, const std::string& response)
{
    // Built in one string of its final size: every intermediate string of a chain of
    // concatenations would be freed holding the password in Base64.
    std::string encoded_password = base64->encode(password);
    const WipeOnExit wipe_password(encoded_password);
    std::string encoded_response = base64->encode(response);
    const WipeOnExit wipe_response(encoded_response);
    static constexpr std::string_view prefix = "SCRV1:";
    std::string out;
    // With password "abc" and response "123" this is 6 + 4 + 1 + 4 = 15 characters, the length of
    // "SCRV1:YWJj:MTIz".
    out.reserve(prefix.size() + encoded_password.size() + 1 + encoded_response.size());
    out += prefix;
    out += encoded_password;
    // Base64 output has no ':', so the separator stays unambiguous whatever the password contains.
    out += ':';
    out += encoded_response;
    return out;
}

ClientCreds::~ClientCreds()
{
    secure_wipe(password_);
    secure_wipe(password_save_);
    secure_wipe(response_);
}

void ClientCreds::set_password(const std::string& password)
{
    // Wiped first, because the assignment may free the old buffer with the secret still in it. The
    // argument must therefore not be password_ itself.
    secure_wipe(password_);
    password_ = password;
}

void ClientCreds::set_response(const std::string& response)
{
    secure_wipe(response_);
    response_ = response;
}

void ClientCreds::set_dynamic_challenge_cookie(const std::string& cookie, const std::string& username)
{
    // The new challenge is fully parsed before reset() takes it, so an exception leaves the
    // earlier one in place.
    if (!cookie.empty())
        dynamic_challenge_.reset(new ChallengeResponse(cookie, username));
}

std::string ClientCreds::get_username() const
{
    if (dynamic_challenge_)
        return dynamic_challenge_->get_username();
    return username_;
}

std::string ClientCreds::get_password() const
{
    // The stored password plays no part here: state id "abc" and response "123" give
    // "CRV1::abc::123".
    if (dynamic_challenge_)
        return dynamic_challenge_->construct_dynamic_password(response_);
    if (!response_.empty())
        return ChallengeResponse::construct_static_password(password_, response_);
    return password_;
}

void ClientCreds::set_session_id(const std::string& user, const std::string& session_id)
{
    const std::lock_guard<std::mutex> lock(token_mutex_);
    // A dynamic challenge is answered once; what follows must log in with the session id.
    if (dynamic_challenge_ && !replace_password_with_session_id_)
        replace_password_with_session_id_ = true;
    if (!replace_password_with_session_id_)
        return;

    // Only the first replacement saves. With password "pw" and session ids "s1" then "s2", saving
    // again would overwrite "pw" with "s1".
    if (password_cache_ && !did_replace_password_with_session_id_)
    {
        password_save_ = password_;
        did_replace_password_with_session_id_ = true;
    }
    set_password(session_id);
    // A response left behind would make get_password() wrap the session id in the static-challenge
    // form.
    set_response(std::string());
    if (dynamic_challenge_)
    {
        // The name is copied out before reset() drops the challenge that holds it; the user
        // argument is not used in this case.
        username_ = dynamic_challenge_->get_username();
        dynamic_challenge_.reset();
    }
    else if (!user.empty())
    {
        username_ = user;
    }
    session_id_defined_ = true;
}

bool ClientCreds::get_session_token(std::string& username, std::string& session_id) const
{
    const std::lock_guard<std::mutex> lock(token_mutex_);
    if (!session_id_defined_)
        return false;
    username = username_;
    session_id = password_;
    return true;
}

bool ClientCreds::can_retry_auth_with_cached_password()
{
    const std::lock_guard<std::mutex> lock(token_mutex_);
    return retry_with_cached_password();
}

bool ClientCreds::retry_with_cached_password()
{
    if (!did_replace_password_with_session_id_)
        return false;
    // Clearing the flag below makes a second call return false until another session id has
    // replaced the password.
    set_password(password_save_);
    secure_wipe(password_save_);
    did_replace_password_with_session_id_ = false;
    session_id_defined_ = false;
    return true;
}

void ClientCreds::purge_session_id()
{
    const std::lock_guard<std::mutex> lock(token_mutex_);
    // With no saved password to return to, password_ is wiped so that the session id is not sent
    // again.
    if (!retry_with_cached_password())
    {
        secure_wipe(password_);
        session_id_defined_ = false;
    }
}

std::string ClientCreds::auth_info() const
{
    if (dynamic_challenge_)
        return "DynamicChallenge";
    if (!response_.empty())
        return "StaticChallenge";
    // Gives for example "Username/SessionID" or "UsernameEmpty/PasswordEmpty".
    std::string out = username_.empty() ? "UsernameEmpty" : "Username";
    out += "/";
    if (password_.empty())
        out += "PasswordEmpty";
    else
        out += session_id_defined_ ? "SessionID" : "Password";
    return out;
}

} // namespace quor
