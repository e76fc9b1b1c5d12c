/*
 * Checks how challenge cookies are parsed and which user name and password the credentials object
 * then hands out. Some tests construct ChallengeResponse directly, while others feed cookies
 * through set_dynamic_challenge_cookie() and read the outcome back. What get_password() returns
 * depends on the setters called before it: it can be a plain password, a challenge answer or a
 * session id. The order of calls inside a test therefore matters, and auth_info() is compared
 * beside it to show which kind is in force.
 */
#include "core/client/client_creds.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_helpers.hpp"

using namespace quor;

TEST(ChallengeResponse, RecognisesDynamicCookiesCaseSensitively)
{
    // The colon belongs to the prefix. "CRV1:" passes although it has no fields yet, so a true
    // answer from is_dynamic() does not mean that the cookie will parse.
    EXPECT_FALSE(ChallengeResponse::is_dynamic("CRV1"));
    EXPECT_TRUE(ChallengeResponse::is_dynamic("CRV1:"));
    EXPECT_FALSE(ChallengeResponse::is_dynamic("crv1:R:abc:dXNlcg==:text"));
}

TEST(ChallengeResponse, ParsesFlagsStateUserAndTextWithColons)
{
    // Only the first four colons separate fields, which is why the text keeps the one in "Enter
    // code: from token". Flags are split at commas; R and E set the two booleans, and the extra X
    // does not make the parse fail.
    ChallengeResponse cr("CRV1:R,E,X:state-7:YWxpY2U=:Enter code: from token");
    EXPECT_TRUE(cr.get_echo());
    EXPECT_TRUE(cr.get_response_required());
    EXPECT_EQ(cr.get_state_id(), "state-7");
    EXPECT_EQ(cr.get_username(), "alice");
    EXPECT_EQ(cr.get_challenge_text(), "Enter code: from token");
    EXPECT_EQ(cr.construct_dynamic_password("123456"), "CRV1::state-7::123456");
}

TEST(ChallengeResponse, RefusesMalformedCookies)
{
    // In order: the text field is missing, the version is wrong, the user name is not base64, and
    // the prefix is absent.
    for (const char* bad : {"CRV1:R:state:YWxpY2U=", "CRV2:R:state:YWxpY2U=:text", "CRV1:R:state:not base64!:text",
                            "no-crv:but:has:colons"})
        EXPECT_EQ(test::error_of([&] { ChallengeResponse cr(bad); }), "dynamic_challenge_parse_error") << bad;
}

TEST(ClientCreds, BareCookieWithUserNameIsAStateId)
{
    ClientCreds creds;
    creds.set_username("ignored");
    creds.set_dynamic_challenge_cookie("opaque-state", "bob");
    creds.set_response("4242");
    EXPECT_EQ(creds.get_username(), "bob");
    EXPECT_EQ(creds.get_password(), "CRV1::opaque-state::4242");
    EXPECT_EQ(creds.auth_info(), "DynamicChallenge");
}

TEST(ClientCreds, BadCookieKeepsEarlierCredentials)
{
    ClientCreds creds;
    creds.set_username("carol");
    creds.set_password("pw");
    // Parsing has to succeed before any member changes; clearing the password first would lose
    // "pw" here.
    EXPECT_THROW(creds.set_dynamic_challenge_cookie("CRV1:broken", "carol"),
                 ChallengeResponse::dynamic_challenge_parse_error);
    EXPECT_EQ(creds.get_username(), "carol");
    EXPECT_EQ(creds.get_password(), "pw");
}

// With a user name beside it, only a cookie free of ':' counts as a bare state id; one
// that holds a ':' is read as a dynamic challenge, so a malformed one is refused rather
// than sent to the server as a state id.
TEST(ClientCreds, CookieWithColonAndUserNameIsParsedAndRefusedWhenMalformed)
{
    for (const char* bad : {"no-crv:but:has:colons", "crv1:R:st:YWxpY2U=:PIN?", "CRV2:R:st:YWxpY2U=:PIN?", "state:id",
                            ":", "opaque-state:"})
    {
        SCOPED_TRACE(bad);
        ClientCreds creds;
        creds.set_username("carol");
        creds.set_password("pw");
        EXPECT_THROW(creds.set_dynamic_challenge_cookie(bad, "bob"), ChallengeResponse::dynamic_challenge_parse_error);
        EXPECT_EQ(creds.get_username(), "carol");
        EXPECT_EQ(creds.get_password(), "pw");
        EXPECT_EQ(creds.auth_info(), "Username/Password");

        // An earlier challenge stays in force too.
        creds.set_dynamic_challenge_cookie("CRV1:R:st:ZnJhbms=:PIN?", "bob");
        creds.set_response("77");
        EXPECT_THROW(creds.set_dynamic_challenge_cookie(bad, "bob"), ChallengeResponse::dynamic_challenge_parse_error);
        EXPECT_EQ(creds.get_username(), "frank");
        EXPECT_EQ(creds.get_password(), "CRV1::st::77");
    }
    // A well-formed one is parsed: its own user name wins over the one given.
    ClientCreds creds;
    creds.set_dynamic_challenge_cookie("CRV1:R,E:st-9:ZnJhbms=:Code: from app", "bob");
    creds.set_response("5150");
    EXPECT_EQ(creds.get_username(), "frank");
    EXPECT_EQ(creds.get_password(), "CRV1::st-9::5150");
}

TEST(ClientCreds, StaticChallengeEncodesPasswordAndResponse)
{
    ClientCreds creds;
    creds.set_username("dave");
    creds.set_password("secret");
    creds.set_response("987654");
    // Password and response are base64 encoded separately, so a colon inside either one could not
    // be mistaken for the separator.
    EXPECT_EQ(creds.get_password(), "SCRV1:c2VjcmV0:OTg3NjU0");
    EXPECT_EQ(creds.auth_info(), "StaticChallenge");
}

TEST(ClientCreds, SessionIdReplacesPasswordAndCachedPasswordIsRestoredOnce)
{
    ClientCreds creds;
    creds.set_username("erin");
    creds.set_password("real");
    // The cache is switched on before a token overwrites the password, so that "real" can come
    // back later.
    creds.enable_password_cache(true);

    creds.set_session_id("", "token-1");
    EXPECT_EQ(creds.get_password(), "real") << "replacement is off by default";
    EXPECT_FALSE(creds.session_id_defined());

    creds.set_replace_password_with_session_id(true);
    creds.set_session_id("erin2", "token-1");
    EXPECT_EQ(creds.get_password(), "token-1");
    EXPECT_EQ(creds.get_username(), "erin2");
    EXPECT_EQ(creds.auth_info(), "Username/SessionID");

    // A second token must not push the first one into the cache: the purge below has to bring back
    // "real", not "token-1".
    creds.set_session_id("", "token-2");
    EXPECT_EQ(creds.get_password(), "token-2");

    creds.purge_session_id();
    EXPECT_EQ(creds.get_password(), "real") << "the first failure falls back to the real password";
    EXPECT_FALSE(creds.session_id_defined());
    EXPECT_EQ(creds.auth_info(), "Username/Password");

    creds.purge_session_id();
    EXPECT_EQ(creds.get_password(), "") << "the second failure has nothing to fall back to";
    EXPECT_EQ(creds.auth_info(), "Username/PasswordEmpty");
}

TEST(ClientCreds, DynamicChallengeTurnsReplacementOnAndIsDroppedBySessionId)
{
    ClientCreds creds;
    creds.set_dynamic_challenge_cookie("CRV1:R:st:ZnJhbms=:PIN?", "");
    creds.set_response("1111");
    EXPECT_EQ(creds.get_password(), "CRV1::st::1111");
    // Unlike the plain login above, where "erin2" replaced "erin", the name passed here loses to
    // the one from the challenge cookie.
    creds.set_session_id("other", "sess");
    EXPECT_TRUE(creds.get_replace_password_with_session_id());
    EXPECT_EQ(creds.get_username(), "frank");
    EXPECT_EQ(creds.get_password(), "sess");
    EXPECT_EQ(creds.auth_info(), "Username/SessionID");
}

TEST(ClientCreds, AuthInfoWithNothingSet)
{
    EXPECT_EQ(ClientCreds().auth_info(), "UsernameEmpty/PasswordEmpty");
}
