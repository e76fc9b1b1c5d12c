// Proxy-Authenticate parsing and the Basic and Digest answers.
#include "core/transport/proxy_auth.hpp"

#include <sstream>
#include <vector>

#include "core/crypto/hash_string_digest.hpp"
#include "core/foundation/base64.hpp"
#include "core/foundation/hexstr.hpp"
#include "core/foundation/split.hpp"
#include "core/foundation/string.hpp"

namespace quor::HTTPProxy {

// Turns a Proxy-Authenticate value into a scheme and named parameters, and builds the header line
// that answers it. The Basic answer takes nothing from the challenge. For Digest,
// authorization_line reads the parsed parameters, settles algorithm and qop, draws a client nonce
// if a qop is in use, and passes the result of calcHA1 into calcResponse. The proxy repeats the
// hash from the fields of the line, so whatever is hashed must also be what is sent. No state is
// kept between calls.
void ProxyAuthenticate::parse(const std::string& value)
{
    // Both are emptied first, so an object parsed a second time keeps nothing of the earlier
    // challenge.
    scheme.clear();
    parameters.clear();

    // One split at the first space: Digest realm="a b", nonce="x" gives the scheme Digest and
    // leaves the rest as a single part, spaces included.
    std::vector<std::string> parts;
    Split::by_char_void<std::vector<std::string>, StandardLex>(parts, value, ' ', 0, 1);
    scheme = parts[0];
    if (parts.size() < 2)
        return;

    // The lexer keeps a quoted comma inside its piece, so qop="auth,auth-int" arrives as one
    // parameter.
    std::vector<std::string> pieces;
    Split::by_char_void<std::vector<std::string>, StandardLex>(pieces, parts[1], ',',
                                                               Split::SKIP_LEADING_SPACE | Split::DROP_LEX_CONTROL);
    for (const std::string& piece : pieces)
    {
        // Only the first equals sign separates name from value; a nonce such as "abc==" keeps its
        // trailing signs.
        const std::size_t eq = piece.find('=');
        if (eq == std::string::npos)
            continue;
        parameters.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
    }
}

std::string ProxyAuthenticate::to_string() const
{
    std::ostringstream os;
    os << "Proxy-Authenticate header\nmethod=" << scheme << '\n';
    for (std::size_t i = 0; i < parameters.size(); ++i)
        os << '[' << i << "] " << parameters[i].name << '=' << parameters[i].value << '\n';
    return os.str();
}

namespace Basic {

// The receiver splits the decoded text at its first colon, so a password may hold colons but a
// user name must not.
std::string authorization_line(const std::string& user, const std::string& password)
{
    return "Proxy-Authorization: Basic " + base64->encode(user + ':' + password) + "\r\n";
}

} // namespace Basic

namespace {

constexpr char ALGORITHM_MD5[] = "MD5";
constexpr char ALGORITHM_MD5_SESS[] = "MD5-sess";
constexpr char QOP_AUTH_INT[] = "auth-int";

// A quoted-string of HTTP: the value between double quotes, with any quote or backslash
// in it escaped so that it cannot end the string early.
std::string quoted(const std::string& value)
{
    std::string out = "\"";
    for (const char c : value)
    {
        // The value a"b becomes "a\"b" on the wire.
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Whether the proxy's qop list ("auth,auth-int" once unquoted) holds the option.
bool qop_offers(const std::string& offered, std::string_view option)
{
    // Whole options are compared, not substrings: a list holding just "auth-int" does not count as
    // offering "auth". Trimming lets "auth, auth-int" match as well.
    std::vector<std::string> options;
    Split::by_char_void<std::vector<std::string>, NullLex>(options, offered, ',');
    for (const std::string& o : options)
        if (HTTP::same_word(string::trim_copy(o), option))
            return true;
    return false;
}

} // namespace

bool Digest::algorithm_supported(const std::string& algorithm)
{
    // An empty name passes because a challenge without an algorithm means MD5; a name such as
    // SHA-256 is refused.
    return algorithm.empty() || HTTP::same_word(algorithm, ALGORITHM_MD5) || HTTP::same_word(algorithm, ALGORITHM_MD5_SESS);
}

std::string Digest::calcHA1(DigestFactory& digest_factory, const std::string& algorithm, const std::string& user,
                            const std::string& realm, const std::string& password, const std::string& nonce,
                            const std::string& cnonce)
{
    HashString h1 = make_hash_string(digest_factory, CryptoAlgs::MD5);
    h1.update(user);
    h1.update(':');
    h1.update(realm);
    h1.update(':');
    h1.update(password);
    BufferPtr result = h1.final();

    // The session form hashes a second time, over the first digest and both nonces. The first
    // digest goes in as its 16 raw bytes; feeding its hex text instead would change the result.
    if (HTTP::same_word(algorithm, ALGORITHM_MD5_SESS))
    {
        HashString h2 = make_hash_string(digest_factory, CryptoAlgs::MD5);
        h2.update(std::string_view(reinterpret_cast<const char*>(result->c_data()), result->size()));
        h2.update(':');
        h2.update(nonce);
        h2.update(':');
        h2.update(cnonce);
        result = h2.final();
    }
    return render_hex(result->c_data(), result->size());
}

// Hashes method and uri into HA2, then joins it with ha1 and the nonce. Both inner digests enter
// the outer hash as hex text, unlike the raw digest inside calcHA1.
std::string Digest::calcResponse(DigestFactory& digest_factory, const std::string& ha1, const std::string& nonce,
                                 const std::string& nonce_count, const std::string& cnonce, const std::string& qop,
                                 const std::string& method, const std::string& uri, const std::string& entity_hash)
{
    HashString h2 = make_hash_string(digest_factory, CryptoAlgs::MD5);
    h2.update(method);
    h2.update(':');
    h2.update(uri);
    // entity_hash counts for auth-int alone; with another qop or none it is ignored.
    if (HTTP::same_word(qop, QOP_AUTH_INT))
    {
        h2.update(':');
        h2.update(entity_hash);
    }
    const std::string ha2 = h2.final_hex();

    HashString r = make_hash_string(digest_factory, CryptoAlgs::MD5);
    r.update(ha1);
    r.update(':');
    r.update(nonce);
    r.update(':');
    // An empty qop leaves the shorter ha1:nonce:HA2, with nonce_count and cnonce unused.
    if (!qop.empty())
    {
        r.update(nonce_count);
        r.update(':');
        r.update(cnonce);
        r.update(':');
        r.update(qop);
        r.update(':');
    }
    r.update(ha2);
    return r.final_hex();
}

std::string Digest::authorization_line(DigestFactory& digest_factory, RandomAPI& random,
                                       const ProxyAuthenticate& challenge, const std::string& user,
                                       const std::string& password, const std::string& uri)
{
    const std::string realm = challenge.parameters.get_value("realm");
    const std::string nonce = challenge.parameters.get_value("nonce");
    const std::string algorithm = challenge.parameters.get_value("algorithm");
    const std::string opaque = challenge.parameters.get_value("opaque");
    // Fetched as a pointer to tell an absent qop from an empty one: absent selects the older form,
    // while a present but empty value offers no "auth" and raises below.
    const HTTP::Header* offered_qop = challenge.parameters.get("qop");

    if (!algorithm_supported(algorithm))
        throw Exception("unsupported algorithm: " + algorithm);

    // Without a qop the proxy speaks the RFC 2069 form: no nonce count and no client
    // nonce, which the session form of the algorithm cannot do without.
    std::string qop;
    if (offered_qop)
    {
        if (!qop_offers(offered_qop->value, QOP_AUTH))
            throw Exception("unsupported qop: " + offered_qop->value);
        qop = QOP_AUTH;
    }
    else if (HTTP::same_word(algorithm, ALGORITHM_MD5_SESS))
        throw Exception("algorithm " + algorithm + " needs a qop");

    // Stays empty without a qop. calcHA1 reads it for the session form only, and that combination
    // has already raised above.
    std::string cnonce;
    if (!qop.empty())
    {
        // Checked before any bytes are drawn, so a source that is not cryptographic cannot supply
        // the nonce.
        random.assert_crypto();
        unsigned char bytes[CNONCE_BYTES];
        random.rand_bytes(bytes, sizeof(bytes));
        cnonce = render_hex(bytes, sizeof(bytes));
    }

    const std::string ha1 = calcHA1(digest_factory, algorithm, user, realm, password, nonce, cnonce);
    const std::string response =
        calcResponse(digest_factory, ha1, nonce, NONCE_COUNT, cnonce, qop, METHOD, uri, std::string());

    // Parsing removed quotes and escapes, and the hashes above use those bare values; quoted()
    // puts the escaping back for the wire only.
    std::string line = "Proxy-Authorization: Digest username=" + quoted(user) + ", realm=" + quoted(realm)
                       + ", nonce=" + quoted(nonce) + ", uri=" + quoted(uri);
    // These three go together or not at all, matching the part calcResponse hashes. qop and nc are
    // sent as bare words, cnonce as a quoted string.
    if (!qop.empty())
        line += ", qop=" + qop + ", nc=" + NONCE_COUNT + ", cnonce=" + quoted(cnonce);
    line += ", response=" + quoted(response);
    if (!algorithm.empty())
        line += ", algorithm=" + algorithm;
    // Means nothing to this client; it is handed back as received.
    if (!opaque.empty())
        line += ", opaque=" + quoted(opaque);
    line += "\r\n";
    return line;
}

} // namespace quor::HTTPProxy
