// Fuzzes the key file readers: static key files and tls-crypt-v2 client and server keys.
// A key read from a file is exactly what the file's body says: the static key equals the
// hex digits between its markers (and a body that reads as 256 bytes is accepted); a
// tls-crypt-v2 key equals the decoded PEM body, the client's split into key and wrapped key.
//   byte 0: 0 static key, 1 tls-crypt-v2 client key, 2 tls-crypt-v2 server key
//   the rest: the file's text
#include <mbedtls/pem.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/hexstr.hpp"
#include "core/protocol/static_key.hpp"
#include "core/protocol/tls_crypt_v2_key.hpp"

using namespace quor;

namespace {

// The static key file format, read plainly: lines end at a line feed (carriage returns
// and line feeds at a line's end do not count); every line after the begin marker up to
// the end marker is hex digits in pairs. Empty when the text is not a valid key body.
std::optional<std::vector<unsigned char>> model_static_key(std::string_view text)
{
    std::vector<unsigned char> key;
    bool in_body = false;
    std::size_t pos = 0;
    while (pos < text.size())
    {
        std::size_t end = text.find('\n', pos);
        end = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(pos, end - pos);
        pos = end;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line == "-----BEGIN OpenVPN Static key V1-----")
            in_body = true;
        else if (line == "-----END OpenVPN Static key V1-----" && in_body)
            return key.size() == VPNStaticKey::KEY_SIZE ? std::optional(key) : std::nullopt;
        else if (in_body && line != "-----END OpenVPN Static key V1-----")
        {
            if (line.size() % 2)
                return std::nullopt;
            for (std::size_t i = 0; i < line.size(); i += 2)
            {
                const int hi = parse_hex_char(line[i]), lo = parse_hex_char(line[i + 1]);
                if (hi < 0 || lo < 0)
                    return std::nullopt;
                key.push_back(static_cast<unsigned char>(hi * 16 + lo));
            }
            if (key.size() > VPNStaticKey::KEY_SIZE)
                return std::nullopt;
        }
    }
    return std::nullopt;
}

// The body of the first PEM block of the given name, as mbedTLS decodes it.
std::optional<std::vector<unsigned char>> pem_body(const std::string& text, const std::string& name)
{
    const std::string header = "-----BEGIN " + name + "-----";
    const std::string footer = "-----END " + name + "-----";
    mbedtls_pem_context ctx;
    mbedtls_pem_init(&ctx);
    std::size_t used = 0;
    std::optional<std::vector<unsigned char>> out;
    if (mbedtls_pem_read_buffer(&ctx, header.c_str(), footer.c_str(),
                                reinterpret_cast<const unsigned char*>(text.c_str()), nullptr, 0, &used)
        == 0)
        out.emplace(ctx.buf, ctx.buf + ctx.buflen);
    mbedtls_pem_free(&ctx);
    return out;
}

bool same(const std::vector<unsigned char>& a, std::size_t offset, const unsigned char* b, std::size_t n)
{
    return offset + n <= a.size() && (n == 0 || std::memcmp(a.data() + offset, b, n) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    try
    {
        switch (data[0] % 3)
        {
        case 0:
        {
            const auto model = model_static_key(text);
            VPNStaticKey key;
            try
            {
                key.parse(text);
            }
            catch (const std::exception&)
            {
                if (model)
                    std::abort(); // a valid body was refused
                throw;
            }
            if (key.size() != VPNStaticKey::KEY_SIZE || !model || !same(*model, 0, key.data(), key.size()))
                std::abort();
            // Each slice is a quarter of the key, and what one end sends with is what the
            // other end, of the inverse key direction, receives with.
            for (unsigned int flags = 0; flags < 8; ++flags)
            {
                const StaticKey slice = key.slice(flags);
                const StaticKey peer =
                    key.slice(flags ^ VPNStaticKey::SLICE_DECRYPT ^ VPNStaticKey::SLICE_INVERSE);
                if (slice.size() != VPNStaticKey::SLICE_SIZE
                    || std::memcmp(slice.data(), peer.data(), slice.size()) != 0)
                    std::abort();
                bool quarter = false;
                for (std::size_t q = 0; q < 4; ++q)
                    quarter = quarter
                              || std::memcmp(slice.data(), key.data() + q * VPNStaticKey::SLICE_SIZE, slice.size()) == 0;
                if (!quarter)
                    std::abort();
            }
            break;
        }
        case 1:
        {
            TLSCryptV2ClientKey ck(CryptoTLSCryptFactory().new_obj(CryptoAlgs::SHA256, CryptoAlgs::AES_256_CTR));
            ck.parse(text);
            VPNStaticKey key;
            BufferAllocated wkc;
            ck.extract_key(key);
            ck.extract_wkc(wkc);
            if (key.size() != 256 || wkc.size() < 32)
                std::abort();
            const auto body = pem_body(text, "OpenVPN tls-crypt-v2 client key");
            if (!body || body->size() != key.size() + wkc.size() || !same(*body, 0, key.data(), key.size())
                || !same(*body, key.size(), wkc.c_data(), wkc.size()))
                std::abort();
            break;
        }
        default:
        {
            TLSCryptV2ServerKey sk;
            sk.parse(text);
            VPNStaticKey key;
            sk.extract_key(key);
            const auto body = pem_body(text, "OpenVPN tls-crypt-v2 server key");
            if (!body || body->size() != key.size() || !same(*body, 0, key.data(), key.size()))
                std::abort();
            break;
        }
        }
    }
    catch (const std::exception&)
    {
        // Every malformed file ends in an exception with its text; that is the contract.
    }
    return 0;
}
