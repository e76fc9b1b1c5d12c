// Owning wrappers around mbedTLS's certificate chain, CRL, private key and DH parameter
// objects, the subject and common-name renderings the certificate checks use, and the
// PEM block decoder used for key files.
#pragma once

#include <mbedtls/dhm.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/buffer.hpp"
#include "core/foundation/rc.hpp"
#include "core/tls/ssl_api.hpp"

namespace quor {

namespace MbedTLSPKI {

// Frees an mbedTLS object and its allocation; members holding one are released even when
// a wrapper's constructor throws half way.
struct MbedTLSFree
{
    void operator()(mbedtls_x509_crt* p) const;
    void operator()(mbedtls_x509_crl* p) const;
    void operator()(mbedtls_pk_context* p) const;
    void operator()(mbedtls_dhm_context* p) const;
};

class X509Cert : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<X509Cert>;

    X509Cert() = default;
    X509Cert(const std::string& cert_txt, const std::string& title, bool strict) { parse(cert_txt, title, strict); }
    X509Cert(const X509Cert&) = delete;
    X509Cert& operator=(const X509Cert&) = delete;

    // Appends every certificate of a PEM bundle to the chain.
    void parse(const std::string& cert_txt, const std::string& title, bool strict);
    // PEM of the first certificate, or empty.
    std::string extract() const;
    // PEM of every certificate after the first.
    std::vector<std::string> extract_extra_certs() const;

    mbedtls_x509_crt* get() const { return chain_.get(); }
    static std::string der_to_pem(const unsigned char* der, std::size_t der_size);

  private:
    void alloc();
    std::unique_ptr<mbedtls_x509_crt, MbedTLSFree> chain_;
};

class X509CRL : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<X509CRL>;

    X509CRL() = default;
    explicit X509CRL(const std::string& crl_txt) { parse(crl_txt); }
    X509CRL(const X509CRL&) = delete;
    X509CRL& operator=(const X509CRL&) = delete;

    void parse(const std::string& crl_txt);
    std::string extract() const { return crl_txt_; }
    mbedtls_x509_crl* get() const { return chain_.get(); }

  private:
    std::unique_ptr<mbedtls_x509_crl, MbedTLSFree> chain_;
    std::string crl_txt_;
};

class PKContext : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<PKContext>;

    PKContext() = default;
    PKContext(const std::string& key_txt, const std::string& title, const BufferAllocated& priv_key_pwd)
    {
        parse(key_txt, title, priv_key_pwd);
    }
    PKContext(const PKContext&) = delete;
    PKContext& operator=(const PKContext&) = delete;

    void parse(const std::string& key_txt, const std::string& title, const BufferAllocated& priv_key_pwd);
    PKType::Type key_type() const;
    std::size_t key_length() const;
    // PEM of the key; held only as long as the caller keeps it.
    std::string extract() const;

    // Makes this an RSA key whose operations are delegated to the three callbacks.
    void epki_enable(void* arg, mbedtls_pk_rsa_alt_decrypt_func epki_decrypt, mbedtls_pk_rsa_alt_sign_func epki_sign,
                     mbedtls_pk_rsa_alt_key_len_func epki_key_len);

    mbedtls_pk_context* get() const { return ctx_.get(); }

  private:
    void alloc();
    std::unique_ptr<mbedtls_pk_context, MbedTLSFree> ctx_;
};

class DH : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<DH>;

    DH() = default;
    DH(const std::string& dh_txt, const std::string& title) { parse(dh_txt, title); }
    DH(const DH&) = delete;
    DH& operator=(const DH&) = delete;

    void parse(const std::string& dh_txt, const std::string& title);
    std::string extract() const { return dh_txt_; }
    mbedtls_dhm_context* get() const { return dhc_.get(); }

  private:
    std::unique_ptr<mbedtls_dhm_context, MbedTLSFree> dhc_;
    std::string dh_txt_;
};

// The first common name of the subject, or empty.
std::string x509_get_common_name(const mbedtls_x509_crt* cert);
// With new_format, mbedTLS's distinguished-name text; otherwise the "/C=../CN=.." form.
std::string x509_get_subject(const mbedtls_x509_crt* cert, bool new_format);

} // namespace MbedTLSPKI

namespace MbedTLSPEM {
// Decodes the first "-----BEGIN <name>-----" block of the NUL-terminated text into dst
// (wiped when freed); dst is untouched on failure.
bool pem_decode(BufferAllocated& dst, const char* text, std::size_t len, const std::string& name);
} // namespace MbedTLSPEM

} // namespace quor
