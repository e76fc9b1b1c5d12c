// tls-crypt-v2 key blocks: the client's key and wrapped key, and the server's key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/protocol/tls_crypt_v2_key.hpp"
#include "tests/protocol/wrap_fixtures.hpp"
#include "tests/support/protocol/profile_fixtures.hpp"

namespace quor {
namespace {

using Bytes = std::vector<unsigned char>;

// Builds PEM-framed key blocks with known bytes and checks how the client and server key parsers
// split, accept or refuse them. The client tests feed framed text to a parser made with a SHA256
// and AES-256-CTR context, then pull out the key and the wrapped key separately. The server test
// uses the same framing with its own label and an exact length. Refusals are told apart by error,
// so a wrong length and unreadable text must not be confused.
std::string pem(const std::string& label, const Bytes& body)
{
    return test::pem_block(label, body);
}

// Since 13 is odd, i * 13 + 5 takes 256 different values modulo 256 before it repeats. A key cut
// at the wrong offset therefore differs from the expected bytes.
Bytes body(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 13 + 5);
    return b;
}

TLSCryptContext::Ptr context()
{
    return CryptoTLSCryptFactory().new_obj(CryptoAlgs::SHA256, CryptoAlgs::AES_256_CTR);
}

const std::string client_label = "OpenVPN tls-crypt-v2 client key";

TEST(TLSCryptV2ClientKey, SplitsTheBlockIntoKeyAndWrappedKey)
{
    // 288 is the smallest size accepted here, as 287 is refused below. With 256 bytes going to the
    // key, the wrapped key gets 32 bytes, or 344 for the 600-byte block.
    for (std::size_t size : {288u, 600u})
    {
        const Bytes b = body(size);
        TLSCryptV2ClientKey ck(context());
        ck.parse("# comment before\n" + pem(client_label, b));
        VPNStaticKey key;
        BufferAllocated wkc;
        ck.extract_key(key);
        ck.extract_wkc(wkc);
        ASSERT_EQ(key.size(), 256u);
        EXPECT_EQ(Bytes(key.data(), key.data() + 256), Bytes(b.begin(), b.begin() + 256));
        EXPECT_EQ(Bytes(wkc.c_data(), wkc.c_data() + wkc.size()), Bytes(b.begin() + 256, b.end()));
        EXPECT_TRUE(wkc.flags() & BufferFlags::WIPE_ON_FREE);
    }
}

TEST(TLSCryptV2ClientKey, RefusesBlocksThatAreMalformedOrTooShort)
{
    std::string bad_b64 = pem(client_label, body(300));
    // The first newline ends the header line, so the damage lands in the encoded body and leaves
    // the label intact. An asterisk is not in the base64 alphabet.
    bad_b64[bad_b64.find('\n') + 5] = '*';
    struct Case
    {
        const char* what;
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"287 bytes", pem(client_label, body(287)), "tls_crypt_v2_client_key_bad_size"},
        {"256 bytes", pem(client_label, body(256)), "tls_crypt_v2_client_key_bad_size"},
        {"server label", pem("OpenVPN tls-crypt-v2 server key", body(300)), "tls_crypt_v2_client_key_parse_error"},
        {"bad base64", bad_b64, "tls_crypt_v2_client_key_parse_error"},
        {"no footer", pem(client_label, body(300)).substr(0, 100), "tls_crypt_v2_client_key_parse_error"},
        {"empty", "", "tls_crypt_v2_client_key_parse_error"},
        {"static key file", test::key_file_text(test::pattern_key()), "tls_crypt_v2_client_key_parse_error"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        TLSCryptV2ClientKey ck(context());
        try
        {
            ck.parse(c.text);
            // Reached only if parse accepted the text. The failure is recorded without throwing,
            // so the remaining cases still run.
            ADD_FAILURE() << "parsed";
        }
        catch (const std::exception& e)
        {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(TLSCryptV2ServerKey, HoldsExactly128Bytes)
{
    const std::string label = "OpenVPN tls-crypt-v2 server key";
    TLSCryptV2ServerKey sk;
    sk.parse(pem(label, body(128)));
    VPNStaticKey key;
    sk.extract_key(key);
    EXPECT_EQ(key.size(), 128u);
    // One byte over is refused too: the server key has a fixed length, unlike the client block
    // with its variable tail.
    EXPECT_THROW(sk.parse(pem(label, body(129))), TLSCryptV2ServerKey::tls_crypt_v2_server_key_bad_size);
    // The body has the right length here, so the label alone causes the refusal.
    EXPECT_THROW(sk.parse(pem(client_label, body(128))), TLSCryptV2ServerKey::tls_crypt_v2_server_key_parse_error);
}

} // namespace
} // namespace quor
