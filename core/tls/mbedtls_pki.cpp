// mbedTLS certificate, CRL, key and DH wrappers; see mbedtls_pki.hpp.
#include "core/tls/mbedtls_pki.hpp"

#include <mbedtls/base64.h>
#include <mbedtls/oid.h>
#include <mbedtls/pem.h>
#include <mbedtls/platform_util.h>

#include <memory>

#include "core/foundation/log.hpp"
#include "core/crypto/mbedtls_exception.hpp"

namespace quor {

namespace MbedTLSPKI {

// Turns PEM text into mbedTLS objects owned by the wrapper classes, and turns those objects back
// into PEM or subject strings. The deleters first let mbedTLS release what the struct points to,
// then delete the struct itself, because the wrappers allocate it with new. Allocation waits until
// something is loaded, so get() on an unused wrapper is null. Loading again adds to a certificate
// or CRL chain but replaces a private key. Negative mbedTLS results become MbedTLSException. CRL
// and DH wrappers keep their source text for extract(), while certificates and keys are encoded
// afresh from the parsed object.
void MbedTLSFree::operator()(mbedtls_x509_crt* p) const
{
    mbedtls_x509_crt_free(p);
    delete p;
}

void MbedTLSFree::operator()(mbedtls_x509_crl* p) const
{
    mbedtls_x509_crl_free(p);
    delete p;
}

void MbedTLSFree::operator()(mbedtls_pk_context* p) const
{
    mbedtls_pk_free(p);
    delete p;
}

void MbedTLSFree::operator()(mbedtls_dhm_context* p) const
{
    mbedtls_dhm_free(p);
    delete p;
}

namespace {
// mbedTLS takes PEM text with its terminating NUL counted.
const unsigned char* pem_data(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.c_str());
}
} // namespace

void X509Cert::alloc()
{
    if (!chain_)
    {
        chain_.reset(new mbedtls_x509_crt);
        // The struct comes from new with unset fields, so it must be initialised before it is
        // parsed into or reaches the deleter.
        mbedtls_x509_crt_init(chain_.get());
    }
}

// Repeated calls extend the same chain, so extract() keeps returning the first certificate ever
// loaded and extract_extra_certs() the later ones.
void X509Cert::parse(const std::string& cert_txt, const std::string& title, bool strict)
{
    if (cert_txt.empty())
        throw MbedTLSException(title + " certificate is undefined");
    alloc();
    const int status = mbedtls_x509_crt_parse(chain_.get(), pem_data(cert_txt), cert_txt.length() + 1);
    if (status < 0)
        throw MbedTLSException("error parsing " + title + " certificate", status);
    // A positive status counts the certificates that failed while others were accepted: a bundle
    // of three with one damaged entry gives 1. The two good ones are in the chain by then, even
    // when strict makes this throw.
    if (status > 0)
    {
        const std::string msg = std::to_string(status) + " certificate(s) in " + title + " bundle failed to parse";
        if (strict)
            throw MbedTLSException(msg);
        QUOR_LOG("MBEDTLS: " << msg);
    }
}

std::string X509Cert::der_to_pem(const unsigned char* der, std::size_t der_size)
{
    static const char header[] = "-----BEGIN CERTIFICATE-----\n";
    static const char footer[] = "-----END CERTIFICATE-----\n";
    std::size_t olen = 0;
    // Sizing pass: with no room offered, mbedTLS reports "buffer too small" and puts the needed
    // size in olen. Any other result means olen cannot be relied on for the allocation below.
    int ret = mbedtls_pem_write_buffer(header, footer, der, der_size, nullptr, 0, &olen);
    if (ret != MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL)
        throw MbedTLSException("X509Cert::extract: can't calculate PEM size");
    std::string pem(olen, '\0');
    ret = mbedtls_pem_write_buffer(header, footer, der, der_size, reinterpret_cast<unsigned char*>(pem.data()),
                                   pem.size(), &olen);
    if (ret != 0)
        throw MbedTLSException("X509Cert::extract: can't write PEM buffer");
    // olen counts the terminating NUL.
    pem.resize(olen && pem[olen - 1] == '\0' ? olen - 1 : olen);
    return pem;
}

std::string X509Cert::extract() const
{
    // An initialised chain whose parse failed has a head node without DER data, so a non-null
    // chain_ alone does not prove there is a certificate.
    if (!chain_ || !chain_->raw.p)
        return {};
    return der_to_pem(chain_->raw.p, chain_->raw.len);
}

std::vector<std::string> X509Cert::extract_extra_certs() const
{
    std::vector<std::string> ret;
    if (!chain_)
        return ret;
    for (const mbedtls_x509_crt* c = chain_->next; c && c->raw.p; c = c->next)
        ret.push_back(der_to_pem(c->raw.p, c->raw.len));
    return ret;
}

void X509CRL::parse(const std::string& crl_txt)
{
    if (!chain_)
    {
        chain_.reset(new mbedtls_x509_crl);
        mbedtls_x509_crl_init(chain_.get());
    }
    const int status = mbedtls_x509_crl_parse(chain_.get(), pem_data(crl_txt), crl_txt.length() + 1);
    if (status < 0)
        throw MbedTLSException("error parsing CRL", status);
    // Stored only after a successful parse, so a rejected CRL leaves the text returned by
    // extract() as it was.
    crl_txt_ = crl_txt;
}

void PKContext::alloc()
{
    if (!ctx_)
    {
        ctx_.reset(new mbedtls_pk_context);
        mbedtls_pk_init(ctx_.get());
    }
}

void PKContext::parse(const std::string& key_txt, const std::string& title, const BufferAllocated& priv_key_pwd)
{
    alloc();
    // A key parsed again replaces the previous one.
    mbedtls_pk_free(ctx_.get());
    // mbedTLS refuses to set up a context that already has a key type, so the context must be
    // empty again before parsing. If the new key is then rejected, the old one is already gone.
    mbedtls_pk_init(ctx_.get());
    // An empty password goes in as a null pointer, which mbedTLS takes as no password given; an
    // encrypted key then fails to parse.
    const int status = mbedtls_pk_parse_key(ctx_.get(), pem_data(key_txt), key_txt.length() + 1,
                                            priv_key_pwd.size() ? priv_key_pwd.c_data() : nullptr, priv_key_pwd.size());
    if (status < 0)
        throw MbedTLSException("error parsing " + title + " private key", status);
}

PKType::Type PKContext::key_type() const
{
    if (!ctx_)
        return PKType::PK_NONE;
    switch (mbedtls_pk_get_type(ctx_.get()))
    {
    case MBEDTLS_PK_NONE: return PKType::PK_NONE;
    case MBEDTLS_PK_RSA:
    // A key installed by epki_enable has this type, so callers see an external key as ordinary
    // RSA.
    case MBEDTLS_PK_RSA_ALT:
    case MBEDTLS_PK_RSASSA_PSS: return PKType::PK_RSA;
    case MBEDTLS_PK_ECKEY:
    case MBEDTLS_PK_ECKEY_DH: return PKType::PK_EC;
    case MBEDTLS_PK_ECDSA: return PKType::PK_ECDSA;
    default: return PKType::PK_UNKNOWN;
    }
}

// The result is in bits. For an external key mbedTLS asks the key-length callback, which answers
// in bytes, and multiplies by 8: 256 becomes 2048.
std::size_t PKContext::key_length() const
{
    return ctx_ ? mbedtls_pk_get_bitlen(ctx_.get()) : 0;
}

// Works for keys held in memory. An external key has no private part to write, so mbedTLS returns
// an error and this throws.
std::string PKContext::extract() const
{
    if (!ctx_)
        return {};
    constexpr std::size_t buf_size = 16000;
    BufferAllocated buf(buf_size, BufferFlags::WIPE_ON_FREE | BufferFlags::SIZE_IS_CAPACITY);
    const int ret = mbedtls_pk_write_key_pem(ctx_.get(), buf.data(), buf_size);
    if (ret < 0)
        throw MbedTLSException("extract priv_key: can't write to buffer", ret);
    // mbedTLS ends the PEM text with a NUL, which is what sets the length of the string here.
    return std::string(reinterpret_cast<const char*>(buf.c_data()));
}

// The context must not hold a key yet: unlike parse, this does not clear it, and mbedTLS rejects a
// second setup. mbedTLS keeps arg as a bare pointer and hands it to the callbacks, so its target
// must outlive their use.
void PKContext::epki_enable(void* arg, mbedtls_pk_rsa_alt_decrypt_func epki_decrypt,
                            mbedtls_pk_rsa_alt_sign_func epki_sign, mbedtls_pk_rsa_alt_key_len_func epki_key_len)
{
    alloc();
    const int ret = mbedtls_pk_setup_rsa_alt(ctx_.get(), arg, epki_decrypt, epki_sign, epki_key_len);
    if (ret < 0)
        throw MbedTLSException("error in mbedtls_pk_setup_rsa_alt", ret);
}

void DH::parse(const std::string& dh_txt, const std::string& title)
{
    if (!dhc_)
    {
        dhc_.reset(new mbedtls_dhm_context);
        mbedtls_dhm_init(dhc_.get());
    }
    const int status = mbedtls_dhm_parse_dhm(dhc_.get(), pem_data(dh_txt), dh_txt.length() + 1);
    if (status < 0)
        throw MbedTLSException("error parsing " + title + " DH parameters", status);
    if (status > 0)
        throw MbedTLSException(std::to_string(status) + " DH parameters in " + title + " failed to parse");
    dh_txt_ = dh_txt;
}

std::string x509_get_common_name(const mbedtls_x509_crt* cert)
{
    for (const mbedtls_x509_name* name = &cert->subject; name; name = name->next)
    {
        // The first name node is embedded in the certificate, so it exists even for an empty
        // subject; its OID pointer is then null.
        if (name->oid.p && MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &name->oid) == 0)
            return std::string(reinterpret_cast<const char*>(name->val.p), name->val.len);
    }
    return {};
}

std::string x509_get_subject(const mbedtls_x509_crt* cert, bool new_format)
{
    if (new_format)
    {
        char buf[256];
        // A name that does not fit in 256 bytes gives a negative result, and the caller gets an
        // empty string rather than a truncated name.
        const int ret = mbedtls_x509_dn_gets(buf, sizeof(buf), &cert->subject);
        return ret > 0 ? std::string(buf, static_cast<std::size_t>(ret)) : std::string();
    }

    struct Key
    {
        const char* oid;
        std::size_t oid_len;
        const char* name;
    };
    // The OIDs are raw byte strings, and MBEDTLS_OID_SIZE leaves out the literal's NUL, so the CN
    // entry has length 3.
    static const Key keys[] = {
        {MBEDTLS_OID_AT_COUNTRY, MBEDTLS_OID_SIZE(MBEDTLS_OID_AT_COUNTRY), "C"},
        {MBEDTLS_OID_AT_STATE, MBEDTLS_OID_SIZE(MBEDTLS_OID_AT_STATE), "ST"},
        {MBEDTLS_OID_AT_LOCALITY, MBEDTLS_OID_SIZE(MBEDTLS_OID_AT_LOCALITY), "L"},
        {MBEDTLS_OID_AT_ORGANIZATION, MBEDTLS_OID_SIZE(MBEDTLS_OID_AT_ORGANIZATION), "O"},
        {MBEDTLS_OID_AT_ORG_UNIT, MBEDTLS_OID_SIZE(MBEDTLS_OID_AT_ORG_UNIT), "OU"},
        {MBEDTLS_OID_AT_CN, MBEDTLS_OID_SIZE(MBEDTLS_OID_AT_CN), "CN"},
        {MBEDTLS_OID_PKCS9_EMAIL, MBEDTLS_OID_SIZE(MBEDTLS_OID_PKCS9_EMAIL), "emailAddress"},
    };
    std::string ret;
    for (const mbedtls_x509_name* name = &cert->subject; name; name = name->next)
    {
        if (!name->oid.p)
            continue;
        const char* key = nullptr;
        for (const Key& k : keys)
        {
            if (name->oid.len == k.oid_len && std::memcmp(name->oid.p, k.oid, k.oid_len) == 0)
            {
                key = k.name;
                break;
            }
        }
        // Attributes outside the table are dropped without a trace: C=US, a serialNumber and
        // CN=host render as "/C=US/CN=host".
        if (!key)
            continue;
        const std::string value(reinterpret_cast<const char*>(name->val.p), name->val.len);
        // A NUL inside a value could cut the rendered name short and so fake a match.
        if (value.find('\0') != std::string::npos)
            continue;
        ret += "/";
        ret += key;
        ret += "=";
        ret += value;
    }
    return ret;
}

} // namespace MbedTLSPKI

bool MbedTLSPEM::pem_decode(BufferAllocated& dst, const char* text, std::size_t /*len*/, const std::string& name)
{
    const std::string header = "-----BEGIN " + name + "-----";
    const std::string footer = "-----END " + name + "-----";
    mbedtls_pem_context ctx;
    mbedtls_pem_init(&ctx);
    std::size_t used = 0;
    // The null password means an encrypted block is refused. The search for the markers relies on
    // the text's NUL, not on a length.
    const int ret = mbedtls_pem_read_buffer(&ctx, header.c_str(), footer.c_str(),
                                            reinterpret_cast<const unsigned char*>(text), nullptr, 0, &used);
    bool ok = false;
    if (ret == 0)
    {
        // Has to happen before mbedtls_pem_free, which wipes and releases ctx.buf.
        dst = BufferAllocated(ctx.buf, ctx.buflen, BufferFlags::WIPE_ON_FREE);
        ok = true;
    }
    mbedtls_pem_free(&ctx);
    return ok;
}

} // namespace quor
