// The proxy's authentication demand (a Proxy-Authenticate header value) and the answers
// that need no exchange of their own: Basic (RFC 7617) and Digest (RFC 2617, with the
// MD5 forms of RFC 7616). NTLM, which takes a challenge round, lives in ntlm.hpp.
#pragma once

#include <string>

#include "core/crypto/digest_api.hpp"
#include "core/crypto/random_api.hpp"
#include "core/foundation/exception.hpp"
#include "core/foundation/rc.hpp"
#include "core/transport/http_reply.hpp"

namespace quor::HTTPProxy {

// One Proxy-Authenticate header: its scheme and its name=value parameters, with quotes
// and escaping backslashes taken off the values.
class ProxyAuthenticate : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<ProxyAuthenticate>;

    ProxyAuthenticate() = default;
    explicit ProxyAuthenticate(const std::string& value) { parse(value); }

    void parse(const std::string& value);
    // A multi-line rendering for the log; it holds no secret, only what the proxy sent.
    std::string to_string() const;

    std::string scheme;
    HTTP::HeaderList parameters;
};

namespace Basic {

// "Proxy-Authorization: Basic <base64 of user:password>" and CRLF.
std::string authorization_line(const std::string& user, const std::string& password);

} // namespace Basic

class Digest
{
  public:
    static constexpr char METHOD[] = "CONNECT";
    static constexpr char NONCE_COUNT[] = "00000001";
    static constexpr char QOP_AUTH[] = "auth";
    // Bytes of randomness behind the client nonce (sent as twice as many hex digits).
    static constexpr std::size_t CNONCE_BYTES = 8;

    // Hex MD5 of user:realm:password, or its "MD5-sess" form keyed with both nonces.
    static std::string calcHA1(DigestFactory& digest_factory, const std::string& algorithm, const std::string& user,
                               const std::string& realm, const std::string& password, const std::string& nonce,
                               const std::string& cnonce);

    // Hex MD5 of ha1:nonce:[nc:cnonce:qop:]HA2; the bracketed part only with a qop.
    static std::string calcResponse(DigestFactory& digest_factory, const std::string& ha1, const std::string& nonce,
                                    const std::string& nonce_count, const std::string& cnonce, const std::string& qop,
                                    const std::string& method, const std::string& uri, const std::string& entity_hash);

    // Whether calcHA1 implements the algorithm named by a challenge (absent means MD5).
    static bool algorithm_supported(const std::string& algorithm);

    // The "Proxy-Authorization: Digest ..." line and CRLF answering challenge for a
    // CONNECT to uri. Uses qop "auth" only when the proxy offers it, names the algorithm
    // when the proxy named one, and raises when the algorithm or the offered qop is one
    // this client does not implement.
    static std::string authorization_line(DigestFactory& digest_factory, RandomAPI& random,
                                          const ProxyAuthenticate& challenge, const std::string& user,
                                          const std::string& password, const std::string& uri);
};

} // namespace quor::HTTPProxy
