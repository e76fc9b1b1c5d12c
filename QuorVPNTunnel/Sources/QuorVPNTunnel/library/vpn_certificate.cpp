// Certificates through mbedTLS's X.509 parser and PEM writer.
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_certificate.hpp"

#include <mbedtls/pem.h>
#include <mbedtls/x509.h>
#include <mbedtls/x509_crt.h>

#include <string_view>
#include <vector>

#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_adapter_error.hpp"
#include "core/foundation/unicode.hpp"

namespace quor {

namespace {

// The PEM writer copies both markers as they stand, so their line breaks must be part of the
// strings.
constexpr const char* PEM_BEGIN_CERTIFICATE = "-----BEGIN CERTIFICATE-----\n";
constexpr const char* PEM_END_CERTIFICATE = "-----END CERTIFICATE-----\n";
// The PEM writer's output may take up to this many times the DER length.
constexpr std::size_t PEM_BUFFER_FACTOR = 10;

// A caller that passes no error pointer learns of the failure from the returned value alone.
void fail(platform::NSErrorPtr* error, int code, const char* description)
{
    if (error)
        *error = vpn_errorObjectForMbedTLSErrorDescription(code, description);
}

// A null pointer gives empty data whatever the length; the fields of an initialised but unparsed
// certificate are null.
platform::NSData bytes(const unsigned char* p, std::size_t n)
{
    return p ? platform::NSData(p, p + n) : platform::NSData();
}

} // namespace

// mbedtls_x509_crt_free releases the contents and the chained certificates but not the head
// structure, which the constructor allocated with new; hence the delete, and only after it.
void VPNCertificate::Free::operator()(mbedtls_x509_crt* crt) const
{
    mbedtls_x509_crt_free(crt);
    delete crt;
}

VPNCertificate::VPNCertificate() : crt_(new mbedtls_x509_crt)
{
    // new leaves the structure uninitialised. Without this call a parse, or the deleter, would
    // follow garbage pointers.
    mbedtls_x509_crt_init(crt_.get());
}

VPNCertificate::~VPNCertificate() = default;

std::shared_ptr<VPNCertificate> VPNCertificate::certificateWithPEM(const platform::NSData& pem, platform::NSErrorPtr* error)
{
    constexpr const char* description = "Failed to read PEM data";
    const std::string_view text(reinterpret_cast<const char*>(pem.data()), pem.size());
    // Text that is not UTF-8 is no text at all: the parser is given nothing.
    if (!Unicode::is_valid_utf8(text))
    {
        // No parser has run at this point, so there is no return code to pass on and an mbedTLS
        // code is chosen here.
        fail(error, MBEDTLS_ERR_X509_BAD_INPUT_DATA, description);
        return nullptr;
    }
    // The parser recognises PEM by its terminating NUL, counted in the length.
    std::vector<unsigned char> terminated(pem.begin(), pem.end());
    // Without the NUL the parser would try the text as DER. A text of 1000 bytes is passed with
    // length 1001.
    terminated.push_back(0);
    auto certificate = std::make_shared<VPNCertificate>();
    const int ret = mbedtls_x509_crt_parse(certificate->crt_.get(), terminated.data(), terminated.size());
    // A positive result counts the certificates in the text that did not parse while at least one
    // did, and is accepted: three certificates with one bad give 1, and the chain holds the other
    // two.
    if (ret < 0)
    {
        fail(error, ret, description);
        return nullptr;
    }
    return certificate;
}

std::shared_ptr<VPNCertificate> VPNCertificate::certificateWithDER(const platform::NSData& der, platform::NSErrorPtr* error)
{
    auto certificate = std::make_shared<VPNCertificate>();
    // Reads a single certificate, with no terminator to add, unlike the PEM route.
    const int ret = mbedtls_x509_crt_parse_der(certificate->crt_.get(), der.data(), der.size());
    if (ret < 0)
    {
        fail(error, ret, "Failed to read DER data");
        return nullptr;
    }
    return certificate;
}

std::optional<platform::NSData> VPNCertificate::pemData(platform::NSErrorPtr* error) const
{
    const mbedtls_x509_buf& raw = crt_->raw;
    // Base64 grows the data by a third: 900 DER bytes become 1200 characters plus line breaks and
    // markers, well within 9000. An empty certificate gives a buffer of size 0, which the writer
    // rejects as too small.
    std::vector<unsigned char> out(raw.len * PEM_BUFFER_FACTOR);
    std::size_t written = 0;
    const int ret = mbedtls_pem_write_buffer(PEM_BEGIN_CERTIFICATE, PEM_END_CERTIFICATE, raw.p, raw.len, out.data(),
                                             out.size(), &written);
    // A zero count must not get past here, because the length below is the count minus one and
    // would wrap around.
    if (ret != 0 || written == 0)
    {
        fail(error, ret != 0 ? ret : MBEDTLS_ERR_X509_BAD_INPUT_DATA, "Failed to write PEM data");
        return std::nullopt;
    }
    // The count includes the writer's terminating NUL.
    return platform::NSData(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written - 1));
}

std::optional<platform::NSData> VPNCertificate::derData(platform::NSErrorPtr* error) const
{
    const mbedtls_x509_buf& raw = crt_->raw;
    // Without this test an empty certificate would yield empty data, which a caller could not tell
    // from success.
    if (!raw.p || raw.len == 0)
    {
        fail(error, MBEDTLS_ERR_X509_BAD_INPUT_DATA, "Failed to write DER data");
        return std::nullopt;
    }
    return bytes(raw.p, raw.len);
}

std::int64_t VPNCertificate::version() const
{
    // mbedTLS counts from one: an X.509 v3 certificate gives 3.
    return crt_->version;
}

platform::NSData VPNCertificate::serial() const
{
    // These are the content bytes of the DER integer, without tag and length, so a leading zero
    // byte may be present.
    return bytes(crt_->serial.p, crt_->serial.len);
}

platform::NSData VPNCertificate::issuer() const
{
    return bytes(crt_->issuer_raw.p, crt_->issuer_raw.len);
}

platform::NSData VPNCertificate::subject() const
{
    return bytes(crt_->subject_raw.p, crt_->subject_raw.len);
}

} // namespace quor
