// TLS sessions over mbedTLS with memory-queue transport; see mbedtls_context.hpp.
#include "core/tls/mbedtls_context.hpp"

#include <mbedtls/base64.h>
#include <mbedtls/debug.h>
#include <mbedtls/ecp.h>
#include <mbedtls/oid.h>
#include <mbedtls/rsa.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/foundation/log.hpp"
#include "core/crypto/mbedtls_exception.hpp"
#include "core/tls/tls_cipher_names.hpp"

namespace quor {

namespace {

// Both are thrown and caught inside epki_sign, so mbedTLS sees just an error code.
QUOR_SIMPLE_EXCEPTION(base64_decode_error);
QUOR_SIMPLE_EXCEPTION(base64_encode_error);

// mbedTLS's most detailed debug level.
constexpr int DEBUG_LEVEL_MAX = 4;

// mbedTLS's debug threshold is a single process-wide number that sessions on other
// threads read while they run, so it is set once, here, while the process starts, and
// lets every level through; each session's debug callback keeps only the levels its
// configuration asks for.
[[maybe_unused]] const bool debug_threshold_set = [] {
    mbedtls_debug_set_threshold(DEBUG_LEVEL_MAX);
    return true;
}();

// The pieces of a colon-separated list.
std::vector<std::string> split_colons(const std::string& list)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true)
    {
        const std::size_t end = list.find(':', start);
        // Empty pieces are kept: "A::B" gives "A", "" and "B", and an empty list gives one empty
        // piece. The result therefore has at least one element, and callers treat an empty piece
        // as an unknown name.
        out.push_back(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return out;
        start = end + 1;
    }
}

// PKCS#1 v1.5 DigestInfo prefixes (RFC 8017, section 9.2, note 1).
struct DigestPrefix
{
    mbedtls_md_type_t md;
    // Must equal the number of bytes listed in the entry. The rest of the array is zero-filled,
    // and counting it would put those zeros into the data to be signed.
    unsigned char len;
    unsigned char bytes[19];
};

// epki_sign puts the matching prefix in front of the raw digest: for SHA-256 that is 19 + 32 = 51
// bytes. A digest without an entry here is refused there.
const DigestPrefix digest_prefixes[] = {
    {MBEDTLS_MD_MD2,
     18,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10}},
    {MBEDTLS_MD_MD5,
     18,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
    {MBEDTLS_MD_SHA1, 15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {MBEDTLS_MD_SHA256,
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04,
      0x20}},
    {MBEDTLS_MD_SHA384,
     19,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04,
      0x30}},
    {MBEDTLS_MD_SHA512,
     19,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04,
      0x40}},
};

// Runs inside a catch handler of a C callback, so a throwing log receiver is ignored.
void log_epki_sign_failure(const char* what) noexcept
{
    try
    {
        QUOR_LOG("MbedTLSContext::epki_sign exception: " << what);
    }
    catch (...)
    {}
}

} // namespace

// ---- factory

MbedTLSContext::MbedTLSContext(Config* config_arg) : config(config_arg)
{
    // Fails early for a missing certificate only. The private key, the CA chain and the random
    // generator are checked when a session is created.
    if (config->local_cert_enabled && !config->crt_chain)
    {
        config.reset();
        throw MbedTLSException("cert is undefined");
    }
}

SSLAPI::Ptr MbedTLSContext::ssl()
{
    return SSLAPI::Ptr(new SSL(this, nullptr));
}

SSLAPI::Ptr MbedTLSContext::ssl(const std::string* hostname, const std::string* /*cache_key*/)
{
    // The cache key is ignored, so no earlier session is looked up by it.
    return SSLAPI::Ptr(new SSL(this, hostname));
}

// ---- session

MbedTLSContext::SSL::SSL(MbedTLSContext* ctx, const std::string* hostname) : parent(ctx)
{
    // A constructor that throws gets no destructor call, so the handler below has to free the two
    // raw structures. erase() tests both pointers, which must therefore be null before this point.
    try
    {
        const Config& c = *ctx->config;

        int endpoint;
        if (c.mode.is_client())
            endpoint = MBEDTLS_SSL_IS_CLIENT;
        else if (c.mode.is_server())
        {
            endpoint = MBEDTLS_SSL_IS_SERVER;
            authcert.reset(new AuthCert());
        }
        else
            throw MbedTLSException("unknown client/server mode");

        sslconf = new mbedtls_ssl_config;
        // Has to follow the allocation directly: new leaves the structure uninitialised, and a
        // later throw makes erase() pass it to mbedtls_ssl_config_free. The same holds for ssl
        // below.
        mbedtls_ssl_config_init(sslconf);
        int ret =
            mbedtls_ssl_config_defaults(sslconf, endpoint, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
        if (ret < 0)
            throw MbedTLSException("mbedtls_ssl_config_defaults failed", ret);

        mbedtls_ssl_conf_cert_profile(sslconf, c.select_crt_profile());

        ssl = new mbedtls_ssl_context;
        mbedtls_ssl_init(ssl);

        // On the wire TLS 1.0 is version 3.1, so TLS 1.1 maps to minor version 2 and TLS 1.2 to
        // minor version 3. A floor below V1_1 leaves TLS 1.0 as the minimum.
        int minor = MBEDTLS_SSL_MINOR_VERSION_1;
        if (c.tls_version_min == TLSVersion::V1_1)
            minor = MBEDTLS_SSL_MINOR_VERSION_2;
        else if (c.tls_version_min >= TLSVersion::V1_2) // a newer floor was clamped to 1.2 when set
            minor = MBEDTLS_SSL_MINOR_VERSION_3;
        mbedtls_ssl_conf_min_version(sslconf, MBEDTLS_SSL_MAJOR_VERSION_3, minor);

        if (!(c.flags & SSLConst::NO_PEER_VERIFY))
        {
            // Optional verification is refused outright instead of being turned into one of the
            // two modes below, either of which would mean something else to the user.
            if (c.flags & SSLConst::PEER_CERT_OPTIONAL)
                throw MbedTLSException("Optional peer verification not supported");
            // This mode makes mbedTLS abort the handshake when flags remain after the verify
            // callback, which is how a failed verify_leaf stops the connection.
            mbedtls_ssl_conf_authmode(sslconf, MBEDTLS_SSL_VERIFY_REQUIRED);
        }
        else
            mbedtls_ssl_conf_authmode(sslconf, MBEDTLS_SSL_VERIFY_NONE);

        // mbedTLS stores the address of this object for the verify, transport and random
        // callbacks, so a session must stay where it was created.
        mbedtls_ssl_conf_verify(sslconf, c.mode.is_server() ? verify_callback_server : verify_callback_client, this);
        mbedtls_ssl_conf_renegotiation(sslconf, MBEDTLS_SSL_RENEGOTIATION_DISABLED);

        if (!c.tls_cipher_list.empty())
            set_mbedtls_cipherlist(c.tls_cipher_list);
        else
            mbedtls_ssl_conf_ciphersuites(sslconf, tls_default_ciphersuites);

        if (!c.tls_groups.empty())
            set_mbedtls_groups(c.tls_groups);

        // mbedTLS stores plain pointers into these objects. The session's own references keep them
        // alive even when the Config loads replacements in the meantime.
        ca_chain = c.ca_chain;
        crl_chain = c.crl_chain;
        crt_chain = c.crt_chain;
        priv_key = c.priv_key;
        dh = c.dh;

        // A missing CA chain is accepted only when peer verification is off; otherwise there would
        // be nothing to verify against.
        if (ca_chain)
            mbedtls_ssl_conf_ca_chain(sslconf, ca_chain->get(), crl_chain ? crl_chain->get() : nullptr);
        else if (!(c.flags & SSLConst::NO_PEER_VERIFY))
            throw MbedTLSException("CA chain not defined");

        if (hostname && ((c.flags & SSLConst::HOSTNAME_WITHOUT_CA) || ca_chain))
        {
            // The name is sent to the server and is also the one its certificate is matched
            // against. mbedTLS makes its own copy, so the caller's string may go away.
            if (mbedtls_ssl_set_hostname(ssl, hostname->c_str()) != 0)
                throw MbedTLSException("mbedtls_ssl_set_hostname failed");
        }

        if (c.local_cert_enabled)
        {
            if (c.external_pki)
            {
                if (!crt_chain)
                    throw MbedTLSException("cert is undefined");
                // The external signer is asked for RSA PKCS#1 signatures, so a certificate with
                // another key type could not be served by epki_sign.
                if (mbedtls_pk_get_type(&crt_chain->get()->pk) != MBEDTLS_PK_RSA)
                    throw MbedTLSException("cert has unsupported type for external pki support");
                // Stands in for a private key: mbedTLS gets a key object whose operations call
                // back into this session. It has to outlive sslconf, which it does because erase()
                // runs before the members are destroyed.
                epki_ctx.epki_enable(this, epki_decrypt, epki_sign, epki_key_length);
                ret = mbedtls_ssl_conf_own_cert(sslconf, crt_chain->get(), epki_ctx.get());
                if (ret < 0)
                    throw MbedTLSException("mbedtls_ssl_conf_own_cert failed", ret);
            }
            else
            {
                // The context's constructor looked only at the certificate, so a missing key first
                // shows up here.
                if (!crt_chain || !priv_key)
                    throw MbedTLSException("cert and/or private key is undefined");
                ret = mbedtls_ssl_conf_own_cert(sslconf, crt_chain->get(), priv_key->get());
                if (ret < 0)
                    throw MbedTLSException("mbedtls_ssl_conf_own_cert failed", ret);
            }
        }

        if (dh)
        {
            ret = mbedtls_ssl_conf_dh_param_ctx(sslconf, dh->get());
            if (ret < 0)
                throw MbedTLSException("error in ssl_set_dh_param_ctx", ret);
        }

        // The frame describes the buffers for queued ciphertext and must be set before
        // start_handshake(), which writes the client hello into ct_out.
        ct_in.set_frame(c.frame);
        ct_out.set_frame(c.frame);
        // Transport is two memory queues: mbedTLS writes into ct_out and reads from ct_in. The
        // last argument would be a read with time-out, which queues that answer at once do not
        // need.
        mbedtls_ssl_set_bio(ssl, this, ct_write_func, ct_read_func, nullptr);

        if (!c.rng)
            throw MbedTLSException("RNG not defined");
        rng = c.rng;
        mbedtls_ssl_conf_rng(sslconf, rng_callback, this);

        if (c.ssl_debug_level > 0)
            mbedtls_ssl_conf_dbg(sslconf, dbg_callback, ctx);

#if defined(MBEDTLS_SSL_CBC_RECORD_SPLITTING)
        // Splitting concerns CBC suites in TLS 1.0, where it would send the first byte of a write
        // in a record of its own.
        mbedtls_ssl_conf_cbc_record_splitting(sslconf, MBEDTLS_SSL_CBC_RECORD_SPLITTING_DISABLED);
#endif

        // Comes last because ssl now refers to sslconf, which should no longer change. It is also
        // why erase() frees ssl first.
        if (mbedtls_ssl_setup(ssl, sslconf) < 0)
            throw MbedTLSException("mbedtls_ssl_setup failed");
    }
    catch (...)
    {
        erase();
        throw;
    }
}

MbedTLSContext::SSL::~SSL()
{
    erase();
}

// May run more than once, since the pointers are cleared after freeing. The constructor's handler
// and the destructor both rely on it.
void MbedTLSContext::SSL::erase()
{
    if (ssl)
    {
        mbedtls_ssl_free(ssl);
        delete ssl;
        ssl = nullptr;
    }
    if (sslconf)
    {
        mbedtls_ssl_config_free(sslconf);
        delete sslconf;
        sslconf = nullptr;
    }
    // Only after the configuration that pointed to them is gone.
    allowed_ciphers.reset();
    allowed_groups.reset();
    overflow = false;
}

void MbedTLSContext::SSL::set_mbedtls_cipherlist(const std::string& cipher_list)
{
    const std::vector<std::string> pieces = split_colons(cipher_list);
    // One slot per piece plus one for the closing 0. Skipped names only leave unused slots at the
    // end: three pieces with one unknown use three of the four slots.
    allowed_ciphers.reset(new int[pieces.size() + 1]);
    std::size_t n = 0;
    for (const std::string& piece : pieces)
    {
        const tls_cipher_name_pair* pair = tls_get_cipher_name_pair(piece.c_str(), piece.size());
        if (pair && piece != pair->iana_name)
            QUOR_LOG("mbed TLS -- Deprecated cipher suite name '" << pair->openssl_name << "' please use IANA name ' "
                                                                  << pair->iana_name << "'");
        const int id = mbedtls_ssl_get_ciphersuite_id(piece.c_str());
        if (id != 0)
            allowed_ciphers[n++] = id;
        else
            QUOR_LOG("mbed TLS -- warning ignoring unknown cipher suite '" << piece << "' in tls-cipher");
    }
    // mbedTLS finds the end of the list by this 0. If no name was known it is the sole entry, so
    // no suite is offered; the default list does not come back.
    allowed_ciphers[n] = 0;
    // The array is not copied, so it must live as long as sslconf. Its order is the order in which
    // the suites were named.
    mbedtls_ssl_conf_ciphersuites(sslconf, allowed_ciphers.get());
}

void MbedTLSContext::SSL::set_mbedtls_groups(const std::string& groups)
{
    // This pass logs the unknown names, which check_groups() had accepted silently beside a known
    // one.
    const std::vector<mbedtls_ecp_group_id> ids = known_groups(groups, true);
    allowed_groups.reset(new mbedtls_ecp_group_id[ids.size() + 1]);
    std::copy(ids.begin(), ids.end(), allowed_groups.get());
    // The curve list is ended by MBEDTLS_ECP_DP_NONE, hence the extra slot. Two known names out of
    // three give an array of three entries.
    allowed_groups[ids.size()] = MBEDTLS_ECP_DP_NONE;
    mbedtls_ssl_conf_curves(sslconf, allowed_groups.get());
}

// Mirrors the choice made in the constructor; the two must change together or the reported list
// would differ from the configured one.
const int* MbedTLSContext::SSL::offered_ciphersuites() const
{
    return allowed_ciphers ? allowed_ciphers.get() : tls_default_ciphersuites;
}

void MbedTLSContext::SSL::start_handshake()
{
    // Runs until the handshake needs the peer's answer, so the client hello is queued. A
    // hello that cannot be written (no frame, no randomness, no memory) is a failure now,
    // not a handshake time-out later.
    const int status = mbedtls_ssl_handshake(ssl);
    // CT_WOULD_BLOCK comes from ct_read_func through mbedTLS unchanged and means that the peer's
    // answer is awaited. The handshake then goes on inside later read_cleartext() or
    // write_cleartext_unbuffered() calls, as mbedTLS resumes it there.
    if (status >= 0 || status == CT_WOULD_BLOCK || status == MBEDTLS_ERR_SSL_WANT_WRITE)
        return;
    // Our own transport callbacks return this after swallowing an exception. It is not an mbedTLS
    // code, so it is kept out of the library's error text.
    if (status == CT_INTERNAL_ERROR)
        throw MbedTLSException("SSL handshake: internal error");
    throw MbedTLSException("SSL handshake error", status);
}

// mbedTLS writes at most one record per call, so the count returned may be smaller than size and
// the caller has to send the rest. RETRY_LATER means that nothing was accepted yet, for example
// while the handshake is unfinished.
ssize_t MbedTLSContext::SSL::write_cleartext_unbuffered(const void* data, std::size_t size)
{
    const int status = mbedtls_ssl_write(ssl, static_cast<const unsigned char*>(data), size);
    if (status >= 0)
        return status;
    if (status == CT_WOULD_BLOCK || status == MBEDTLS_ERR_SSL_WANT_WRITE)
        return SSLConst::RETRY_LATER;
    if (status == CT_INTERNAL_ERROR)
        throw MbedTLSException("SSL write: internal error");
    throw MbedTLSException("SSL write error", status);
}

ssize_t MbedTLSContext::SSL::read_cleartext(void* data, std::size_t capacity)
{
    // Checked first because ciphertext has been dropped: the record stream has a gap, and reading
    // on could not succeed.
    if (overflow)
        throw ssl_ciphertext_in_overflow();
    const int status = mbedtls_ssl_read(ssl, static_cast<unsigned char*>(data), capacity);
    if (status >= 0)
        return status;
    if (status == CT_WOULD_BLOCK || status == MBEDTLS_ERR_SSL_WANT_WRITE)
        return SSLConst::RETRY_LATER;
    if (status == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
        return SSLConst::PEER_CLOSED;
    if (status == CT_INTERNAL_ERROR)
        throw MbedTLSException("SSL read: internal error");
    throw MbedTLSException("SSL read error", status);
}

bool MbedTLSContext::SSL::read_cleartext_ready() const
{
    // The second test is needed because a record can hold more cleartext than the last read had
    // room for, with ct_in already empty. True is only a hint: a partial record or a handshake
    // message still ends in RETRY_LATER.
    return !ct_in.empty() || mbedtls_ssl_get_bytes_avail(ssl) > 0;
}

bool MbedTLSContext::SSL::overflow_guard()
{
    // The limit counts buffers, not bytes. The buffer that finds the queue full is dropped without
    // an error to the writer; the flag stays set until erase(), and the next read_cleartext()
    // reports it.
    if (ct_in.buffer_count() >= MAX_CIPHERTEXT_IN)
    {
        overflow = true;
        return false;
    }
    return true;
}

void MbedTLSContext::SSL::write_ciphertext(const BufferPtr& buf)
{
    if (overflow_guard())
        ct_in.write_buf(buf);
}

void MbedTLSContext::SSL::write_ciphertext_unbuffered(const unsigned char* data, std::size_t size)
{
    if (overflow_guard())
        ct_in.write(data, size);
}

bool MbedTLSContext::SSL::read_ciphertext_ready() const
{
    return !ct_out.empty();
}

BufferPtr MbedTLSContext::SSL::read_ciphertext()
{
    // A null pointer tells the caller that nothing is waiting to be sent.
    if (ct_out.empty())
        return BufferPtr();
    return ct_out.read_buf();
}

std::string MbedTLSContext::SSL::ssl_handshake_details() const
{
    const char* ver = mbedtls_ssl_get_version(ssl);
    const char* suite = mbedtls_ssl_get_ciphersuite(ssl);
    // Before a version and suite are agreed, mbedTLS gives "unknown" or null, and the result is
    // empty. Afterwards it reads like "TLSv1.2/TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384".
    if (!ver || !suite || std::strncmp(ver, "unknown", 7) == 0)
        return {};
    return std::string(ver) + "/" + suite;
}

bool MbedTLSContext::SSL::export_keying_material(const std::string&, unsigned char*, std::size_t)
{
    // Keying material export is not available here; the output buffer is left untouched, so
    // callers must test the result.
    return false;
}

int MbedTLSContext::SSL::ct_write_func(void* arg, const unsigned char* data, std::size_t length)
{
    try
    {
        auto* self = static_cast<SSL*>(arg);
        // The queue takes the whole piece, so mbedTLS never has to deal with a partial write.
        // Exceptions are turned into a code because C frames lie between here and the caller.
        self->ct_out.write(data, length);
        return static_cast<int>(length);
    }
    catch (...)
    {
        return CT_INTERNAL_ERROR;
    }
}

int MbedTLSContext::SSL::ct_read_func(void* arg, unsigned char* data, std::size_t length)
{
    try
    {
        auto* self = static_cast<SSL*>(arg);
        const std::size_t actual = self->ct_in.read(data, length);
        // Zero would read as end of stream; the peer simply has not sent more yet.
        return actual > 0 ? static_cast<int>(actual) : CT_WOULD_BLOCK;
    }
    catch (...)
    {
        return CT_INTERNAL_ERROR;
    }
}

int MbedTLSContext::SSL::rng_callback(void* arg, unsigned char* data, std::size_t len)
{
    auto* self = static_cast<SSL*>(arg);
    // mbedTLS takes 0 as success and anything else as failure. The non-throwing variant is used
    // since the caller is C code.
    return self->rng->rand_bytes_noexcept(data, len) ? 0 : -1;
}

// ---- groups

std::vector<mbedtls_ecp_group_id> MbedTLSContext::known_groups(const std::string& groups, bool log_unknown)
{
    // Order and duplicates are kept, so the order in the option becomes the order of the
    // configured curves. Names are matched against mbedTLS's own, such as "secp256r1".
    std::vector<mbedtls_ecp_group_id> ids;
    for (const std::string& piece : split_colons(groups))
    {
        if (const mbedtls_ecp_curve_info* ci = mbedtls_ecp_curve_info_from_name(piece.c_str()))
            ids.push_back(ci->grp_id);
        else if (log_unknown)
            QUOR_LOG("mbed TLS -- warning ignoring unknown group '" << piece << "' in tls-groups");
    }
    return ids;
}

void MbedTLSContext::check_groups(const std::string& groups)
{
    // One known name is enough: "foo:secp256r1" passes, "foo" alone throws.
    if (!known_groups(groups, false).empty())
        return;
    std::string known;
    // The curve table ends with an entry whose id is MBEDTLS_ECP_DP_NONE. The names are joined
    // with colons, the form the option itself takes.
    for (const mbedtls_ecp_curve_info* ci = mbedtls_ecp_curve_list(); ci->grp_id != MBEDTLS_ECP_DP_NONE; ++ci)
        known += (known.empty() ? "" : ":") + std::string(ci->name);
    throw option_error("tls-groups: no group known to mbed TLS in '" + groups + "' (known: " + known + ")");
}

// ---- certificate verification

std::string MbedTLSContext::status_string(const mbedtls_x509_crt* cert, int depth, uint32_t flags)
{
    std::string ret;
    if (flags)
        ret = "VERIFY FAIL -- " + MbedTLSException::mbedtls_verify_flags_errtext(flags)
              + " : depth=" + std::to_string(depth);
    else
        ret = "VERIFY OK : depth=" + std::to_string(depth);
    char buf[4096];
    // When the description does not fit, mbedTLS returns a negative code. The verdict line above
    // is kept, and just the details are replaced by a short note.
    const int len = mbedtls_x509_crt_info(buf, sizeof(buf), "", cert);
    ret += "\n";
    ret += len >= 0 ? std::string(buf, static_cast<std::size_t>(len)) : std::string("error rendering cert");
    return ret;
}

// The wanted usage may be given as mbedTLS's description, such as "TLS Web Server Authentication",
// or as a dotted OID, such as "1.3.6.1.5.5.7.3.1". One match suffices, and a certificate without
// the extension fails.
bool MbedTLSContext::verify_x509_cert_eku(const mbedtls_x509_crt* cert) const
{
    if (!(cert->ext_types & MBEDTLS_X509_EXT_EXTENDED_KEY_USAGE))
        return false;
    for (const mbedtls_x509_sequence* seq = &cert->ext_key_usage; seq; seq = seq->next)
    {
        const mbedtls_x509_buf* oid = &seq->buf;
        // The first list node is part of the certificate structure itself, so it exists even when
        // it holds no OID.
        if (!oid->p)
            continue;
        const char* desc = nullptr;
        if (mbedtls_oid_get_extended_key_usage(oid, &desc) == 0 && desc && config->eku == desc)
            return true;
        char oid_str[256];
        const int len = mbedtls_oid_get_numeric_string(oid_str, sizeof(oid_str), oid);
        if (len >= 0 && config->eku == std::string(oid_str, static_cast<std::size_t>(len)))
            return true;
    }
    return false;
}

// Applies each peer check that is configured and skips the others. A failure does not return
// early, so the log names every reason at once. Both verify callbacks turn false into a
// verification flag.
bool MbedTLSContext::verify_leaf(const mbedtls_x509_crt* cert) const
{
    const Config& c = *config;
    bool pass = true;

    if (c.ns_cert_type != NSCert::NONE)
    {
        const unsigned char bit = c.ns_cert_type == NSCert::CLIENT ? MBEDTLS_X509_NS_CERT_TYPE_SSL_CLIENT
                                                                   : MBEDTLS_X509_NS_CERT_TYPE_SSL_SERVER;
        if (!(cert->ext_types & MBEDTLS_X509_EXT_NS_CERT_TYPE) || !(cert->ns_cert_type & bit))
        {
            QUOR_LOG("VERIFY FAIL -- bad ns-cert-type in leaf certificate");
            pass = false;
        }
    }

    if (!c.ku.empty())
    {
        const bool has_ku = (cert->ext_types & MBEDTLS_X509_EXT_KEY_USAGE) != 0;
        // The usage bits must equal one of the configured values exactly; extra bits are not
        // tolerated. With 0xa0 configured, a certificate with 0xa0 passes, while 0x80 and 0xe0
        // both fail.
        if (!has_ku || std::find(c.ku.begin(), c.ku.end(), cert->key_usage) == c.ku.end())
        {
            QUOR_LOG("VERIFY FAIL -- bad X509 key usage in leaf certificate");
            pass = false;
        }
    }

    if (!c.eku.empty() && !verify_x509_cert_eku(cert))
    {
        QUOR_LOG("VERIFY FAIL -- bad X509 extended key usage in leaf certificate");
        pass = false;
    }

    if (!c.tls_remote.empty())
    {
        const std::string subject = TLSRemote::sanitize_x509_name(MbedTLSPKI::x509_get_subject(cert, false));
        const std::string common_name = TLSRemote::sanitize_common_name(MbedTLSPKI::x509_get_common_name(cert));
        TLSRemote::log(c.tls_remote, subject, common_name);
        // Passes when the whole subject is equal or the common name starts with the configured
        // text: "server" accepts "server-2", but "server-2" does not accept "server".
        if (c.tls_remote != subject && common_name.compare(0, c.tls_remote.size(), c.tls_remote) != 0)
        {
            QUOR_LOG("VERIFY FAIL -- tls-remote match failed");
            pass = false;
        }
    }

    const VerifyX509Name& vxn = c.verify_x509_name;
    if (vxn.get_mode() != VerifyX509Name::VERIFY_X509_NONE)
    {
        const std::string value = vxn.get_mode() == VerifyX509Name::VERIFY_X509_SUBJECT
                                      ? MbedTLSPKI::x509_get_subject(cert, true)
                                      : MbedTLSPKI::x509_get_common_name(cert);
        if (!vxn.verify(value))
        {
            QUOR_LOG("VERIFY FAIL -- verify-x509-name failed");
            pass = false;
        }
    }
    return pass;
}

// Called once for each certificate in the chain. The verdict travels in *flags, where bits are
// only added, so errors mbedTLS found itself remain. The return value stays 0 because another
// value would abort the verification as an internal failure.
int MbedTLSContext::verify_callback_client(void* arg, mbedtls_x509_crt* cert, int depth, uint32_t* flags)
{
    auto* self = static_cast<SSL*>(arg);
    try
    {
        const Config& c = *self->parent->config;
        if (c.flags & SSLConst::LOG_VERIFY_STATUS)
            QUOR_LOG(status_string(cert, depth, *flags));

        // Weak signatures at any depth are collected as warnings for the session and do not fail
        // the certificate here.
        if (cert->sig_md == MBEDTLS_MD_MD5)
            self->tls_warnings |= SSLAPI::md5_signature;
        else if (cert->sig_md == MBEDTLS_MD_SHA1)
            self->tls_warnings |= SSLAPI::sha1_signature;

        // The policy concerns the server's own certificate only.
        if (depth == 0 && !self->parent->verify_leaf(cert))
            *flags |= MBEDTLS_X509_BADCERT_OTHER;
    }
    catch (...)
    {
        // Exceptions must not cross mbedTLS's C frames; an unchecked leaf is a failed one.
        *flags |= MBEDTLS_X509_BADCERT_OTHER;
    }
    return 0;
}

// Server-side counterpart: depth 0 is the client's certificate, and signature digests are not
// recorded as warnings.
int MbedTLSContext::verify_callback_server(void* arg, mbedtls_x509_crt* cert, int depth, uint32_t* flags)
{
    auto* self = static_cast<SSL*>(arg);
    try
    {
        const Config& c = *self->parent->config;
        if (c.flags & SSLConst::LOG_VERIFY_STATUS)
            QUOR_LOG(status_string(cert, depth, *flags));
        if (depth == 0 && !self->parent->verify_leaf(cert))
            *flags |= MBEDTLS_X509_BADCERT_OTHER;
    }
    catch (...)
    {
        *flags |= MBEDTLS_X509_BADCERT_OTHER;
    }
    return 0;
}

// ---- external PKI

// The three callbacks below are called from mbedTLS's C code, which an exception must
// never cross: each catches everything, its own logging included.

std::size_t MbedTLSContext::epki_key_length(void* arg)
{
    const auto* self = static_cast<const SSL*>(arg);
    // The size comes from the public key in the certificate, since the private key is elsewhere:
    // 2048 bits give 256 bytes. epki_sign uses it as the required signature length.
    return self->crt_chain ? mbedtls_pk_get_bitlen(&self->crt_chain->get()->pk) / 8 : 0;
}

int MbedTLSContext::epki_decrypt(void*, int mode, std::size_t*, const unsigned char*, unsigned char*,
                                 std::size_t output_max_len)
{
    try
    {
        QUOR_LOG("MbedTLSContext::epki_decrypt is unimplemented, mode=" << mode
                                                                        << " output_max_len=" << output_max_len);
    }
    catch (...)
    {}
    // The external signer only signs, so a key exchange that needs RSA decryption fails with this
    // error.
    return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
}

// Has the external signer sign one handshake digest: the DigestInfo prefix and hash are joined,
// passed out as base64, and the decoded answer goes into sig. Every failure ends in the same error
// code, which makes the handshake fail.
int MbedTLSContext::epki_sign(void* arg, int (*)(void*, unsigned char*, std::size_t), void*, int mode,
                              mbedtls_md_type_t md_alg, unsigned int hashlen, const unsigned char* hash,
                              unsigned char* sig)
{
    auto* self = static_cast<SSL*>(arg);
    try
    {
        if (mode != MBEDTLS_RSA_PRIVATE)
        {
            QUOR_LOG("MbedTLSContext::epki_sign unrecognized parameters, mode=" << mode << " md_alg=" << int(md_alg)
                                                                                << " hashlen=" << hashlen);
            return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
        }

        std::vector<unsigned char> data;
        // With MBEDTLS_MD_NONE the hash is signed as it is, without a prefix. TLS below 1.2 needs
        // this for its 36-byte MD5 and SHA-1 pair.
        if (md_alg != MBEDTLS_MD_NONE)
        {
            const DigestPrefix* prefix = nullptr;
            for (const DigestPrefix& p : digest_prefixes)
                if (p.md == md_alg)
                    prefix = &p;
            if (!prefix)
            {
                QUOR_LOG("MbedTLSContext::epki_sign unrecognized hash_id, mode=" << mode << " md_alg=" << int(md_alg)
                                                                                 << " hashlen=" << hashlen);
                return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
            }
            data.assign(prefix->bytes, prefix->bytes + prefix->len);
        }
        data.insert(data.end(), hash, hash + hashlen);

        // The first call only sizes the output (and reports that it is too small).
        std::size_t b64_len = 0;
        mbedtls_base64_encode(nullptr, 0, &b64_len, data.data(), data.size());
        // The size reported includes a terminating zero: 51 bytes of SHA-256 input make 68
        // characters, so 69 are reserved.
        std::string data_b64(b64_len, '\0');
        if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(data_b64.data()), data_b64.size(), &b64_len,
                                  data.data(), data.size())
            != 0)
            throw base64_encode_error();
        // The second call reports the length without the terminator, so this cuts the trailing
        // zero before the text goes to the signer.
        data_b64.resize(b64_len);

        std::string sig_b64;
        if (!self->parent->config->external_pki->sign(data_b64, sig_b64, "RSA_PKCS1_PADDING"))
            throw ssl_external_pki("MbedTLS: could not obtain signature");

        const std::size_t key_len = epki_key_length(arg);
        // Decoded data is shorter than its base64 text, so this always has room: 344 characters
        // hold a 256-byte signature.
        std::vector<unsigned char> decoded(sig_b64.size());
        std::size_t decoded_len = 0;
        if (mbedtls_base64_decode(decoded.data(), decoded.size(), &decoded_len,
                                  reinterpret_cast<const unsigned char*>(sig_b64.data()), sig_b64.size())
            != 0)
            throw base64_decode_error();
        // sig has room for one signature of the key's size. A longer answer would overrun it, and
        // a shorter one would make the copy read past the decoded bytes.
        if (decoded_len != key_len)
            throw ssl_external_pki("mbed TLS: incorrect signature length");
        std::memcpy(sig, decoded.data(), key_len);
        return 0;
    }
    catch (const std::exception& e)
    {
        log_epki_sign_failure(e.what());
    }
    catch (...)
    {
        log_epki_sign_failure("unknown exception");
    }
    return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
}

void MbedTLSContext::dbg_callback(void* arg, int level, const char* filename, int linenum, const char* text)
{
    auto* self = static_cast<MbedTLSContext*>(arg);
    if (level > self->config->ssl_debug_level)
        return;
    try
    {
        std::string message(text ? text : "");
        // mbedTLS ends its messages with a newline, which would leave blank lines in the log.
        while (!message.empty() && message.back() == '\n')
            message.pop_back();
        QUOR_LOG("mbed TLS[" << filename << ":" << linenum << " " << level << "]: " << message);
    }
    catch (...)
    {}
}

} // namespace quor
