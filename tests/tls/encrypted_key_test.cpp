// Client keys in encrypted PKCS#8 as current tools write them by default (PBES2 with
// PBKDF2 and AES-CBC) and as older ones did (DES-EDE3-CBC): each loads with its password
// to the same key as its unencrypted twin, and a wrong or missing password ends with the
// password code, so the user is asked again instead of being told the key is broken.
#include <gtest/gtest.h>

#include <string>

#include "core/crypto/mbedtls_exception.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/file.hpp"
#include "core/tls/mbedtls_context.hpp"
#include "core/tls/mbedtls_pki.hpp"

using namespace quor;

namespace {

const std::string PASSWORD = "correct horse";

std::string fixture(const std::string& name)
{
    return read_text_utf8(std::string(QUOR_TEST_DATA_DIR) + "/pkcs8/" + name);
}

// The key loaded through a client configuration, as a profile's <key> block is.
MbedTLSContext::Config::Ptr load(const std::string& key_text, const std::string& password)
{
    MbedTLSContext::Config::Ptr config(new MbedTLSContext::Config());
    if (!password.empty())
        config->set_private_key_password(password);
    config->load_private_key(key_text);
    return config;
}

struct KeyFile
{
    const char* name;
    const char* plain; // the same key without encryption
    PKType::Type type;
};

const KeyFile ENCRYPTED[] = {
    {"rsa_aes128.pem", "rsa_plain.pem", PKType::PK_RSA}, {"rsa_aes192.pem", "rsa_plain.pem", PKType::PK_RSA},
    {"rsa_aes256.pem", "rsa_plain.pem", PKType::PK_RSA}, {"ec_aes128.pem", "ec_plain.pem", PKType::PK_EC},
    {"ec_aes192.pem", "ec_plain.pem", PKType::PK_EC},    {"ec_aes256.pem", "ec_plain.pem", PKType::PK_EC},
    {"rsa_des3.pem", "rsa_plain.pem", PKType::PK_RSA},   {"ec_des3.pem", "ec_plain.pem", PKType::PK_EC},
    {"ec_des3_sha1.pem", "ec_plain.pem", PKType::PK_EC},
};

TEST(EncryptedPkcs8Key, LoadsWithItsPasswordAsTheSameKey)
{
    for (const KeyFile& k : ENCRYPTED)
    {
        SCOPED_TRACE(k.name);
        MbedTLSContext::Config::Ptr encrypted, plain;
        ASSERT_NO_THROW(encrypted = load(fixture(k.name), PASSWORD));
        plain = load(fixture(k.plain), "");
        EXPECT_EQ(encrypted->get_priv_key()->key_type(), k.type);
        EXPECT_EQ(encrypted->extract_private_key(), plain->extract_private_key());
    }
}

TEST(EncryptedPkcs8Key, WrongOrMissingPasswordCarriesThePasswordCode)
{
    for (const KeyFile& k : ENCRYPTED)
        for (const std::string password : {"correct horsf", "wrong", ""})
        {
            SCOPED_TRACE(testing::Message() << k.name << " with password '" << password << "'");
            try
            {
                load(fixture(k.name), password);
                ADD_FAILURE() << "loaded";
            }
            catch (const MbedTLSException& e)
            {
                EXPECT_EQ(e.code(), Error::PEM_PASSWORD_FAIL) << e.what();
                EXPECT_TRUE(e.fatal());
                EXPECT_EQ(std::string(e.what()).rfind("mbed TLS: error parsing config private key : ", 0), 0u)
                    << e.what();
            }
        }
}

// These wrong passwords happen to leave valid padding on their keys, so the decryption
// itself succeeds on noise; they must still read as a wrong password, not a broken key.
TEST(EncryptedPkcs8Key, WrongPasswordThatLeavesValidPaddingIsStillAWrongPassword)
{
    const struct
    {
        const char* name;
        const char* password;
    } cases[] = {
        {"ec_aes128.pem", "wrong37"},   {"ec_aes256.pem", "wrong6"}, {"rsa_aes128.pem", "wrong350"},
        {"rsa_aes256.pem", "wrong196"}, {"ec_des3.pem", "wrong172"}, {"rsa_des3.pem", "wrong500"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        try
        {
            load(fixture(c.name), c.password);
            ADD_FAILURE() << "loaded";
        }
        catch (const MbedTLSException& e)
        {
            EXPECT_EQ(e.code(), Error::PEM_PASSWORD_FAIL) << e.what();
        }
    }
}

} // namespace
