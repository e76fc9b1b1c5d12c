// Fuzzes the challenge/response texts: reading a server's dynamic challenge, building the
// dynamic and static password forms, and the credentials that carry them through a
// session-id login and its fallback.
//
// Input: a flag byte (bit 0: password cache, bit 1: session id replaces the password),
// then NUL-separated fields: cookie, user name, password, response, session user,
// session id. Missing fields are empty.
//
// Checked: a challenge either reads or fails with its own error, nothing else; what it
// read renders back into a challenge that reads the same; the dynamic password carries
// the state id unchanged and can be taken apart again; the static password decodes back
// to the password and the response; the credentials give the user name and password the
// challenge in use calls for, follow the session-id and fallback rules, and their log
// text is one of the fixed kinds, never a secret.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/client/client_creds.hpp"
#include "core/foundation/base64.hpp"

using namespace quor;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool starts_with(const std::string& s, std::string_view prefix)
{
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

ChallengeResponse::Ptr parse(const std::string& cookie)
{
    try
    {
        return ChallengeResponse::Ptr(new ChallengeResponse(cookie));
    }
    catch (const ChallengeResponse::dynamic_challenge_parse_error&)
    {
        return {};
    }
}

bool same(const ChallengeResponse& a, const ChallengeResponse& b)
{
    return a.get_echo() == b.get_echo() && a.get_response_required() == b.get_response_required()
           && a.get_state_id() == b.get_state_id() && a.get_username() == b.get_username()
           && a.get_challenge_text() == b.get_challenge_text();
}

// "CRV1::<state id>::<response>" taken apart; the state id holds no ':'.
void check_dynamic_password(const std::string& password, const std::string& state_id, const std::string& response)
{
    check(starts_with(password, "CRV1::"));
    const std::size_t end = password.find(':', 6);
    check(end != std::string::npos && password.compare(end, 2, "::") == 0);
    check(password.substr(6, end - 6) == state_id);
    check(password.substr(end + 2) == response);
}

void check_static_password(const std::string& out, const std::string& password, const std::string& response)
{
    check(starts_with(out, "SCRV1:"));
    const std::size_t colon = out.find(':', 6);
    check(colon != std::string::npos && out.find(':', colon + 1) == std::string::npos);
    check(base64->decode(std::string_view(out).substr(6, colon - 6)) == password);
    check(base64->decode(std::string_view(out).substr(colon + 1)) == response);
}

void check_auth_info(const ClientCreds& creds)
{
    static constexpr std::array<std::string_view, 8> kinds = {
        "DynamicChallenge",       "StaticChallenge",        "Username/Password",       "Username/SessionID",
        "Username/PasswordEmpty", "UsernameEmpty/Password", "UsernameEmpty/SessionID", "UsernameEmpty/PasswordEmpty"};
    const std::string info = creds.auth_info();
    bool known = false;
    for (const auto k : kinds)
        known = known || info == k;
    check(known);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const bool cache = data[0] & 1;
    const bool replace = data[0] & 2;
    std::array<std::string, 6> f;
    {
        const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
        std::size_t start = 0;
        for (std::size_t i = 0; i < f.size() && start <= text.size(); ++i)
        {
            std::size_t end = text.find('\0', start);
            if (end == std::string_view::npos || i + 1 == f.size())
                end = text.size();
            f[i] = std::string(text.substr(start, end - start));
            start = end + 1;
        }
    }
    const std::string& cookie = f[0];
    const std::string& username = f[1];
    const std::string& password = f[2];
    const std::string& response = f[3];
    const std::string& session_user = f[4];
    const std::string& session_id = f[5];

    // The dynamic-challenge reader.
    const bool dynamic = ChallengeResponse::is_dynamic(cookie);
    check(dynamic == starts_with(cookie, "CRV1:"));
    const ChallengeResponse::Ptr cr = parse(cookie);
    if (cr)
    {
        check(dynamic);
        check(cr->get_state_id().find(':') == std::string::npos);
        std::string flags;
        if (cr->get_echo())
            flags += "E";
        if (cr->get_response_required())
            flags += flags.empty() ? "R" : ",R";
        const std::string rendered = "CRV1:" + flags + ":" + cr->get_state_id() + ":"
                                     + base64->encode(cr->get_username()) + ":" + cr->get_challenge_text();
        const ChallengeResponse::Ptr again = parse(rendered);
        check(again && same(*cr, *again));
        check_dynamic_password(cr->construct_dynamic_password(response), cr->get_state_id(), response);
    }

    // The two-argument form: a bare state id, or the same reading as above.
    ChallengeResponse::Ptr given;
    try
    {
        given.reset(new ChallengeResponse(cookie, username));
        check(cr || (!dynamic && cookie.find(':') == std::string::npos));
    }
    catch (const ChallengeResponse::dynamic_challenge_parse_error&)
    {
        check(!cr);
    }
    if (given && cr)
        check(same(*given, *cr));
    else if (given)
        check(given->get_state_id() == cookie && given->get_username() == username
              && given->get_challenge_text().empty() && !given->get_echo() && !given->get_response_required());

    check_static_password(ChallengeResponse::construct_static_password(password, response), password, response);

    // The credentials built from all of it.
    ClientCreds::Ptr creds(new ClientCreds());
    creds->set_username(username);
    creds->set_password(password);
    creds->set_response(response);
    creds->enable_password_cache(cache);
    creds->set_replace_password_with_session_id(replace);
    const std::string info_before = creds->auth_info();
    try
    {
        creds->set_dynamic_challenge_cookie(cookie, username);
        check(cookie.empty() || given);
    }
    catch (const ChallengeResponse::dynamic_challenge_parse_error&)
    {
        check(!cookie.empty() && !given);
        check(creds->auth_info() == info_before);
    }
    const bool challenged = !cookie.empty() && given;
    check_auth_info(*creds);

    if (challenged)
    {
        check(creds->get_username() == given->get_username());
        check_dynamic_password(creds->get_password(), given->get_state_id(), response);
    }
    else
    {
        check(creds->get_username() == username);
        if (response.empty())
            check(creds->get_password() == password);
        else
            check_static_password(creds->get_password(), password, response);
    }

    // A session id, then failed logins with it.
    creds->set_session_id(session_user, session_id);
    check_auth_info(*creds);
    const bool replaced = replace || challenged;
    if (!replaced)
    {
        check(!creds->session_id_defined());
        check(creds->get_username() == username);
        check(!creds->can_retry_auth_with_cached_password());
        return 0;
    }
    check(creds->session_id_defined());
    check(creds->get_password() == session_id);
    const std::string expected_user =
        challenged ? given->get_username() : (session_user.empty() ? username : session_user);
    check(creds->get_username() == expected_user);
    if (!session_id.empty())
        check(creds->auth_info() == (expected_user.empty() ? "UsernameEmpty/SessionID" : "Username/SessionID"));

    const bool retried = creds->can_retry_auth_with_cached_password();
    check(retried == cache);
    if (retried)
    {
        check(!creds->session_id_defined());
        check(creds->get_password() == password);
        check(!creds->can_retry_auth_with_cached_password());
    }
    creds->purge_session_id();
    check(!creds->session_id_defined() && !creds->password_defined());
    check_auth_info(*creds);
    return 0;
}
