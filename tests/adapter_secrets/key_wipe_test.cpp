// Private-key objects leave no key material behind in memory they release: every heap
// block freed while a key is read or written is searched for pieces of the key.
#include <gtest/gtest.h>
#include <mbedtls/pk.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_private_key.hpp"
#include "tests/adapter_secrets/freed_block_watch.hpp"

namespace {

using namespace quor::test::secrets;

std::string readKeyFile(const std::string& name)
{
    std::ifstream in(std::string(QUOR_TEST_DATA_DIR) + "/pkcs8/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A piece from the middle of the key's base64 body: the longest line in the middle.
std::string base64Piece(const std::string& pem)
{
    std::vector<std::string> lines;
    std::istringstream in(pem);
    for (std::string line; std::getline(in, line);)
        if (line.size() >= 40 && line.find("-----") == std::string::npos && line[0] != '#')
            lines.push_back(line);
    return lines.empty() ? std::string() : lines[lines.size() / 2].substr(0, 40);
}

platform::NSData bytes(const std::string& s)
{
    return platform::NSData(s.begin(), s.end());
}

} // namespace

TEST(PrivateKeyWipe, ReadingAndWritingAKeyFreesNoBlockHoldingIt)
{
    const std::string filePem = readKeyFile("rsa_plain.pem");
    const auto key = quor::VPNPrivateKey::keyWithPEM(bytes(filePem), std::nullopt, nullptr);
    ASSERT_NE(key, nullptr);
    const auto der = key->derData(nullptr);
    const auto pem = key->pemData(nullptr);
    ASSERT_TRUE(der && pem);
    const std::string writtenPem(pem->begin(), pem->end());

    const std::vector<std::string> needles = {
        base64Piece(filePem), base64Piece(writtenPem),
        std::string(der->begin() + static_cast<std::ptrdiff_t>(der->size() / 2),
                    der->begin() + static_cast<std::ptrdiff_t>(der->size() / 2 + 32))};
    for (const std::string& n : needles)
        ASSERT_GE(n.size(), 32u);
    set_needles(needles);

    // The detector sees a block that was not wiped.
    {
        Watch watch;
        volatile auto* leak = new std::string(needles[0] + needles[0]);
        delete leak;
    }
    ASSERT_GT(found_total(), 0);
    const Search search({"the file's Base64", "the written key's Base64", "the DER"}, needles);

    const platform::NSData input = bytes(filePem); // the caller's own copy
    {
        Watch watch;
        const auto fromPem = quor::VPNPrivateKey::keyWithPEM(input, std::nullopt, nullptr);
        const auto fromDer = quor::VPNPrivateKey::keyWithDER(*der, std::nullopt, nullptr);
        ASSERT_NE(fromPem, nullptr);
        ASSERT_NE(fromDer, nullptr);
        const auto pem2 = fromPem->pemData(nullptr);
        const auto der2 = fromDer->derData(nullptr);
        EXPECT_EQ(der2, der);
        EXPECT_EQ(pem2, pem);
        watch_this_thread(false); // what the caller asked for is the caller's to free
    }
    search.expect_nothing_found();
}
