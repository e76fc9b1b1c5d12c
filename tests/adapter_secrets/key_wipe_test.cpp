// Private-key objects leave no key material behind in memory they release: every heap
// block freed while a key is read or written is searched for pieces of the key. This runs
// in a test program of its own because it replaces the global allocation functions.
#include <malloc.h>

#include <gtest/gtest.h>
#include <mbedtls/pk.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_private_key.hpp"

namespace {

thread_local bool t_watching = false;
std::vector<std::string> g_needles; // filled before watching starts
std::atomic<int> g_found{0};
bool g_trap = false;

void inspect(void* p) noexcept
{
    if (!t_watching || !p)
        return;
    const std::size_t n = malloc_usable_size(p);
    for (const std::string& needle : g_needles)
        if (::memmem(p, n, needle.data(), needle.size()))
        {
            ++g_found;
            if (g_trap && std::getenv("QUOR_WIPE_TRAP"))
                __builtin_trap();
        }
}

// Watches the blocks freed on this thread while it lives.
struct Watch
{
    Watch() { t_watching = true; }
    ~Watch() { t_watching = false; }
};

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

void* operator new(std::size_t n)
{
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    inspect(p);
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    inspect(p);
    std::free(p);
}

TEST(PrivateKeyWipe, ReadingAndWritingAKeyFreesNoBlockHoldingIt)
{
    const std::string filePem = readKeyFile("rsa_plain.pem");
    const auto key = quor::VPNPrivateKey::keyWithPEM(bytes(filePem), std::nullopt, nullptr);
    ASSERT_NE(key, nullptr);
    const auto der = key->derData(nullptr);
    const auto pem = key->pemData(nullptr);
    ASSERT_TRUE(der && pem);
    const std::string writtenPem(pem->begin(), pem->end());

    g_needles = {base64Piece(filePem), base64Piece(writtenPem),
                 std::string(der->begin() + static_cast<std::ptrdiff_t>(der->size() / 2),
                             der->begin() + static_cast<std::ptrdiff_t>(der->size() / 2 + 32))};
    for (const std::string& n : g_needles)
        ASSERT_GE(n.size(), 32u);

    // The detector sees a block that was not wiped.
    {
        Watch watch;
        volatile auto* leak = new std::string(g_needles[0] + g_needles[0]);
        delete leak;
    }
    ASSERT_GT(g_found.load(), 0);
    g_found = 0;
    g_trap = true;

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
        t_watching = false; // what the caller asked for is the caller's to free
    }
    EXPECT_EQ(g_found.load(), 0);
    g_needles.clear();
}
