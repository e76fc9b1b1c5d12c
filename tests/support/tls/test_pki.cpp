// Test PKI built with mbedTLS's writers; see test_pki.hpp.
#include "tests/support/tls/test_pki.hpp"

#include <mbedtls/aes.h>
#include <mbedtls/asn1.h>
#include <mbedtls/asn1write.h>
#include <mbedtls/base64.h>
#include <mbedtls/ecp.h>
#include <mbedtls/md5.h>
#include <mbedtls/oid.h>
#include <mbedtls/pem.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

namespace quor::test {

namespace {
// Builds keys, certificates and CRLs in memory from mbedTLS's writers and a small hand-made DER
// layer. make_cert uses the mbedTLS certificate writer, while make_crl and resign_with_validity
// cut elements out of a finished certificate with DerReader, wrap new ones with der_tlv and sign
// through signed_object. Certificates, signatures and encrypted PEM IVs draw on one shared
// generator, so their random bytes depend on the order of calls, whereas each TestKey seeds its
// own. check throws on negative results only, because the DER writers return a positive length on
// success.
void check(int ret, const char* what)
{
    if (ret < 0)
        throw std::runtime_error(std::string("test pki: ") + what + " failed: " + std::to_string(ret));
}

Der append(Der a, const Der& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One random source for everything the helper writes, so outputs repeat run to run.
TestDrbg& helper_drbg()
{
    static TestDrbg drbg("quor test pki");
    return drbg;
}

// tbs must be the complete element, tag and length included, since that is what a verifier hashes.
Der sign_sha256(const TestKey& key, const Der& tbs)
{
    unsigned char hash[32];
    check(mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), tbs.data(), tbs.size(), hash), "hash");
    // An ECDSA signature varies in length, so the buffer starts at the largest size and is cut to
    // sig_len afterwards.
    Der sig(MBEDTLS_PK_SIGNATURE_MAX_SIZE);
    size_t sig_len = 0;
    check(mbedtls_pk_sign(key.pk(), MBEDTLS_MD_SHA256, hash, sizeof(hash), sig.data(), &sig_len, TestDrbg::rng,
                          helper_drbg().ctx()),
          "sign");
    sig.resize(sig_len);
    return sig;
}

// Certificate or CRL = SEQUENCE { tbs, signatureAlgorithm, BIT STRING signature }.
Der signed_object(const Der& tbs, const Der& sig_alg, const TestKey& key)
{
    // A BIT STRING begins with the count of unused bits in its last byte; a signature is whole
    // bytes, so the count is 0.
    Der bits{0};
    bits = append(bits, sign_sha256(key, tbs));
    return der_tlv(0x30, append(append(tbs, sig_alg), der_tlv(0x03, bits)));
}

// Walks the elements of one DER level between p and end. It does not own the bytes, so the vector
// behind it must outlive the reader. mbedtls_asn1_get_len rejects a length that runs past end.
struct DerReader
{
    const unsigned char* p;
    const unsigned char* end;
    // The next complete element, tag and length included.
    Der next()
    {
        const unsigned char* start = p;
        unsigned char* q = const_cast<unsigned char*>(p + 1);
        size_t len = 0;
        if (p >= end || mbedtls_asn1_get_len(&q, end, &len) != 0)
            throw std::runtime_error("test pki: bad DER");
        p = q + len;
        return Der(start, p);
    }
    // The content of the next element.
    DerReader enter()
    {
        unsigned char* q = const_cast<unsigned char*>(p + 1);
        size_t len = 0;
        if (p >= end || mbedtls_asn1_get_len(&q, end, &len) != 0)
            throw std::runtime_error("test pki: bad DER");
        // p moves past the whole element here, so after cert.enter() a call to cert.next() gives
        // the element that follows the tbs part.
        p = q + len;
        return DerReader{q, q + len};
    }
};
} // namespace

// The label is the personalization string and is what sets generators apart, because the entropy
// callback starts the same for each object. The context keeps this as the callback argument, so
// the object must stay at its address.
TestDrbg::TestDrbg(const std::string& label) : label_(label)
{
    mbedtls_ctr_drbg_init(&drbg_);
    check(mbedtls_ctr_drbg_seed(&drbg_, entropy, this, reinterpret_cast<const unsigned char*>(label.data()),
                                label.size()),
          "drbg seed");
}

TestDrbg::~TestDrbg()
{
    mbedtls_ctr_drbg_free(&drbg_);
}

int TestDrbg::rng(void* ctx, unsigned char* out, size_t len)
{
    return mbedtls_ctr_drbg_random(ctx, out, len);
}

// A counter in place of real entropy: the first bytes are 7, 138 and 13 (2 * 131 + 7 = 269, cut to
// 8 bits). It runs on between calls, so a later reseed is repeatable too.
int TestDrbg::entropy(void* self, unsigned char* out, size_t len)
{
    auto* d = static_cast<TestDrbg*>(self);
    for (size_t i = 0; i < len; ++i)
        out[i] = static_cast<unsigned char>((d->counter_++ * 131u + 7u) & 0xff);
    return 0;
}

// The static map owns the keys until the program exits, so returned references stay valid as more
// are added.
const TestKey& TestKey::get(Kind kind, int index)
{
    static std::map<std::pair<int, int>, std::unique_ptr<TestKey>> keys;
    auto& slot = keys[{kind, index}];
    if (!slot)
        slot = std::make_unique<TestKey>(kind, index);
    return *slot;
}

// The generator's label holds kind and index, so a key does not depend on which keys were made
// before it.
TestKey::TestKey(Kind kind, int index) : kind_(kind)
{
    mbedtls_pk_init(&pk_);
    TestDrbg drbg("quor test key " + std::to_string(kind) + "/" + std::to_string(index));
    if (kind == EC_P256)
    {
        check(mbedtls_pk_setup(&pk_, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)), "pk setup");
        check(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(pk_), TestDrbg::rng, drbg.ctx()),
              "ec keygen");
    }
    else
    {
        check(mbedtls_pk_setup(&pk_, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)), "pk setup");
        check(mbedtls_rsa_gen_key(mbedtls_pk_rsa(pk_), TestDrbg::rng, drbg.ctx(), 2048, 65537), "rsa keygen");
    }
}

TestKey::~TestKey()
{
    mbedtls_pk_free(&pk_);
}

std::string TestKey::private_pem() const
{
    std::vector<unsigned char> buf(16000);
    check(mbedtls_pk_write_key_pem(&pk_, buf.data(), buf.size()), "write key");
    // mbedTLS ends the PEM text with a NUL, which is where this constructor stops in the oversized
    // buffer.
    return std::string(reinterpret_cast<const char*>(buf.data()));
}

std::string TestKey::encrypted_pem(const std::string& password) const
{
    // The legacy PEM encryption: key = MD5(password || first 8 bytes of the IV).
    std::vector<unsigned char> der(16000);
    int len = mbedtls_pk_write_key_der(&pk_, der.data(), der.size());
    check(len, "write key der");
    // mbedTLS writes DER backwards from the end of the buffer, so the key is its last len bytes.
    Der plain(der.end() - len, der.end());
    const std::string label = kind_ == RSA_2048 ? "RSA PRIVATE KEY" : "EC PRIVATE KEY";

    unsigned char iv[16];
    check(TestDrbg::rng(helper_drbg().ctx(), iv, sizeof(iv)), "iv");
    Der material(password.begin(), password.end());
    material.insert(material.end(), iv, iv + 8);
    unsigned char key[16];
    check(mbedtls_md5_ret(material.data(), material.size(), key), "md5");

    // Each pad byte holds the pad length: 121 bytes get seven bytes of value 7. A multiple of 16
    // gets a whole extra block, so there is always padding to strip.
    size_t pad = 16 - plain.size() % 16;
    plain.insert(plain.end(), pad, static_cast<unsigned char>(pad));
    Der cipher(plain.size());
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key, 128);
    // CBC encryption overwrites the IV it is given, and the DEK-Info header still needs the
    // original.
    unsigned char iv_work[16];
    std::memcpy(iv_work, iv, sizeof(iv));
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, plain.size(), iv_work, plain.data(), cipher.data());
    mbedtls_aes_free(&aes);

    static const char hex[] = "0123456789ABCDEF";
    std::string iv_hex;
    for (unsigned char c : iv)
    {
        iv_hex += hex[c >> 4];
        iv_hex += hex[c & 15];
    }
    std::string body = der_to_pem(cipher, label);
    // Put the encryption headers after the BEGIN line.
    size_t eol = body.find('\n');
    // The empty line after DEK-Info separates the headers from the base64 text.
    return body.substr(0, eol + 1) + "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC," + iv_hex + "\n\n"
           + body.substr(eol + 1);
}

// The issuer name comes from issuer->subject, the string the parent was written with, so the two
// names match. Without an issuer the subject serves as both names, and the caller must pass the
// same key twice for the signature to verify.
TestCert make_cert(const CertTemplate& tmpl, const TestKey& subject_key, const TestCert* issuer,
                   const TestKey& issuer_key)
{
    mbedtls_x509write_cert crt;
    mbedtls_x509write_crt_init(&crt);
    mbedtls_mpi serial;
    mbedtls_mpi_init(&serial);
    std::vector<unsigned char> buf(8192);
    int len = 0;
    // check throws and the mbedTLS structs have no destructors, so the handler frees them before
    // passing the exception on.
    try
    {
        mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
        check(mbedtls_mpi_lset(&serial, tmpl.serial), "serial");
        check(mbedtls_x509write_crt_set_serial(&crt, &serial), "set serial");
        check(mbedtls_x509write_crt_set_validity(&crt, tmpl.not_before.c_str(), tmpl.not_after.c_str()), "validity");
        check(mbedtls_x509write_crt_set_subject_name(&crt, tmpl.subject.c_str()), "subject");
        check(mbedtls_x509write_crt_set_issuer_name(&crt, issuer ? issuer->subject.c_str() : tmpl.subject.c_str()),
              "issuer");
        mbedtls_x509write_crt_set_subject_key(&crt, subject_key.pk());
        mbedtls_x509write_crt_set_issuer_key(&crt, issuer_key.pk());
        mbedtls_x509write_crt_set_md_alg(&crt, tmpl.md);
        // A path length of -1 means no limit is written.
        check(mbedtls_x509write_crt_set_basic_constraints(&crt, tmpl.ca ? 1 : 0, -1), "basic constraints");
        if (tmpl.key_usage)
            check(mbedtls_x509write_crt_set_key_usage(&crt, *tmpl.key_usage), "key usage");
        if (tmpl.ns_cert_type)
            check(mbedtls_x509write_crt_set_ns_cert_type(&crt, *tmpl.ns_cert_type), "ns cert type");
        // The strings already hold encoded OID content, so each needs just tag 0x06 and a length
        // inside one SEQUENCE. The 0 passed below marks the extension as not critical.
        if (!tmpl.eku_oids.empty())
        {
            Der list;
            for (const auto& oid : tmpl.eku_oids)
                list = append(list, der_tlv(0x06, Der(oid.begin(), oid.end())));
            Der ext = der_tlv(0x30, list);
            check(mbedtls_x509write_crt_set_extension(&crt, MBEDTLS_OID_EXTENDED_KEY_USAGE,
                                                      MBEDTLS_OID_SIZE(MBEDTLS_OID_EXTENDED_KEY_USAGE), 0, ext.data(),
                                                      ext.size()),
                  "eku");
        }
        len = mbedtls_x509write_crt_der(&crt, buf.data(), buf.size(), TestDrbg::rng, helper_drbg().ctx());
        check(len, "write cert");
    }
    catch (...)
    {
        mbedtls_mpi_free(&serial);
        mbedtls_x509write_crt_free(&crt);
        throw;
    }
    mbedtls_mpi_free(&serial);
    mbedtls_x509write_crt_free(&crt);
    TestCert cert;
    cert.der.assign(buf.end() - len, buf.end());
    cert.pem = der_to_pem(cert.der, "CERTIFICATE");
    cert.subject = tmpl.subject;
    return cert;
}

// The CRL reuses the signature algorithm found in the issuer's certificate. This fits only if that
// certificate was signed with SHA-256 and the same kind of key as issuer_key, since signed_object
// uses SHA-256.
std::string make_crl(const TestCert& issuer, const TestKey& issuer_key, const std::vector<int>& revoked_serials,
                     const std::string& this_update, const std::string& next_update)
{
    // Take the issuer's name and signature algorithm from its own (self-issued) certificate.
    DerReader outer{issuer.der.data(), issuer.der.data() + issuer.der.size()};
    DerReader cert = outer.enter();
    DerReader tbs = cert.enter();
    Der sig_alg = cert.next();
    // The version is optional and wrapped in tag [0], 0xA0; a version 1 certificate starts
    // directly with the serial.
    if (*tbs.p == 0xA0)
        tbs.next(); // version
    tbs.next();     // serial
    tbs.next();     // signature
    tbs.next();     // issuer
    tbs.next();     // validity
    Der subject = tbs.next();

    Der revoked;
    for (int serial : revoked_serials)
    {
        // The serial becomes one content byte, so 5 is encoded as 02 01 05; values from 0 to 127
        // come out as given.
        Der entry = der_tlv(0x02, Der{static_cast<unsigned char>(serial)});
        // Tag 0x17 is UTCTime with a two-digit year, where 49 means 2049 and 50 means 1950. The
        // revocation date is simply this_update.
        entry = append(entry, der_time(0x17, this_update));
        revoked = append(revoked, der_tlv(0x30, entry));
    }
    // Version 2 is encoded as the integer 1.
    Der body = der_tlv(0x02, Der{1});
    body = append(body, sig_alg);
    body = append(body, subject);
    body = append(body, der_time(0x17, this_update));
    body = append(body, der_time(0x17, next_update));
    // X.509 wants the list left out, not empty, when nothing is revoked.
    if (!revoked.empty())
        body = append(body, der_tlv(0x30, revoked));
    return der_to_pem(signed_object(der_tlv(0x30, body), sig_alg, issuer_key), "X509 CRL");
}

// The algorithm identifiers are kept from the old certificate, so issuer_key must be of the kind
// they name.
Der resign_with_validity(const Der& cert_der, const TestKey& issuer_key, const Der& not_before, const Der& not_after)
{
    DerReader outer{cert_der.data(), cert_der.data() + cert_der.size()};
    DerReader cert = outer.enter();
    DerReader tbs = cert.enter();
    Der sig_alg = cert.next();

    Der body;
    if (*tbs.p == 0xA0)
        body = append(body, tbs.next()); // version
    body = append(body, tbs.next());     // serial
    body = append(body, tbs.next());     // signature
    body = append(body, tbs.next());     // issuer
    tbs.next();                          // the old validity
    body = append(body, der_tlv(0x30, append(not_before, not_after)));
    // The reader now stands at the subject, so the subject, public key and extensions are copied
    // byte for byte.
    body.insert(body.end(), tbs.p, tbs.end);
    return signed_object(der_tlv(0x30, body), sig_alg, issuer_key);
}

// Contents below 128 bytes take a one-byte length. Longer ones take a count byte with the top bit
// set, then the length with its high byte first: 300 (0x012C) gives 82 01 2C.
Der der_tlv(unsigned char tag, const Der& content)
{
    Der out{tag};
    size_t n = content.size();
    if (n < 0x80)
        out.push_back(static_cast<unsigned char>(n));
    else
    {
        Der len;
        for (; n; n >>= 8)
            len.insert(len.begin(), static_cast<unsigned char>(n & 0xff));
        out.push_back(static_cast<unsigned char>(0x80 | len.size()));
        out = append(out, len);
    }
    return append(out, content);
}

Der der_time(unsigned char tag, const std::string& text)
{
    return der_tlv(tag, Der(text.begin(), text.end()));
}

std::string der_to_pem(const Der& der, const std::string& label)
{
    size_t olen = 0;
    // With no output buffer this call fails by design and leaves the needed size, NUL included, in
    // olen, so its result is not checked. The second call sets olen without the NUL, which the
    // resize then drops.
    mbedtls_base64_encode(nullptr, 0, &olen, der.data(), der.size());
    std::string b64(olen, '\0');
    check(
        mbedtls_base64_encode(reinterpret_cast<unsigned char*>(b64.data()), b64.size(), &olen, der.data(), der.size()),
        "base64");
    b64.resize(olen);
    std::string out = "-----BEGIN " + label + "-----\n";
    for (size_t i = 0; i < b64.size(); i += 64)
        out += b64.substr(i, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

} // namespace quor::test
