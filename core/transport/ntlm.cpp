// NTLMv2 over the proxy's challenge. The messages' integers are little-endian; a security
// buffer is (length 16 bits, maximum length 16 bits, offset 32 bits) and points at its
// data further on in the same message.
#include "core/transport/ntlm.hpp"

#include <cstring>
#include <vector>

#include <mbedtls/platform_util.h>

#include "core/foundation/base64.hpp"
#include "core/foundation/split.hpp"
#include "core/foundation/time.hpp"
#include "core/foundation/unicode.hpp"

namespace quor::HTTPProxy::NTLM {

namespace {

constexpr unsigned char SIGNATURE[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr std::uint32_t TYPE_AUTHENTICATE = 3;
constexpr unsigned char FLAGS_OEM_NTLM[2] = {0x02, 0x02};

// Challenge message layout.
constexpr std::size_t CHALLENGE_FLAGS_BYTE = 22;    // third byte of the flags
constexpr unsigned char TARGET_INFO_PRESENT = 0x80; // flag 0x00800000 in that byte
constexpr std::size_t CHALLENGE_SERVER_CHALLENGE = 24;
constexpr std::size_t CHALLENGE_TARGET_INFO = 40; // its security buffer
constexpr std::size_t SECURITY_BUFFER_SIZE = 8;

// Authenticate message layout.
constexpr std::size_t AUTH_HEADER_SIZE = 64;
constexpr std::size_t AUTH_LM_RESPONSE = 12;
constexpr std::size_t AUTH_NT_RESPONSE = 20;
constexpr std::size_t AUTH_DOMAIN = 28;
constexpr std::size_t AUTH_USER = 36;
constexpr std::size_t AUTH_WORKSTATION = 44;
constexpr std::size_t AUTH_SESSION_KEY = 52;
constexpr std::size_t AUTH_FLAGS = 60;
constexpr std::size_t OFFSET_IN_BUFFER = 4; // where a security buffer keeps its offset

// The fixed part of the NTLMv2 blob, before the target information.
constexpr std::size_t BLOB_FIXED_SIZE = 28;
constexpr std::size_t BLOB_TIME = 8;
constexpr std::size_t BLOB_NONCE = 16;
constexpr std::size_t BLOB_TRAILER_SIZE = 4;

constexpr std::size_t MAX_FIELD_LENGTH = 0xFFFF;

std::uint32_t read_le(const Buffer& b, std::size_t at, std::size_t bytes)
{
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        v |= std::uint32_t(b[at + i]) << (8 * i);
    return v;
}

void write_le(Buffer& b, std::size_t at, std::uint64_t v, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i)
        b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// text as UTF-16 little-endian code units, in a buffer wiped when it goes (it may hold
// the password).
BufferAllocated utf16le(std::string_view text)
{
    // The work copy is wiped on every way out, an allocation failure included.
    struct WipedUnits : std::vector<Unicode::UTF16>
    {
        using std::vector<Unicode::UTF16>::vector;
        ~WipedUnits() { mbedtls_platform_zeroize(data(), size() * sizeof(Unicode::UTF16)); }
    } units(text.size() ? text.size() : 1);
    const auto* source = reinterpret_cast<const Unicode::UTF8*>(text.data());
    Unicode::UTF16* target = units.data();
    const Unicode::ConversionResult r = Unicode::ConvertUTF8toUTF16(
        &source, source + text.size(), &target, units.data() + units.size(), Unicode::lenientConversion);
    const std::size_t n = std::size_t(target - units.data());
    BufferAllocated out(n * 2, BufferFlags::WIPE_ON_FREE);
    for (std::size_t i = 0; i < n; ++i)
    {
        out.push_back(static_cast<unsigned char>(units[i]));
        out.push_back(static_cast<unsigned char>(units[i] >> 8));
    }
    switch (r)
    {
    case Unicode::conversionOK: break;
    case Unicode::sourceExhausted: throw Unicode::unicode_src_overflow();
    case Unicode::targetExhausted: throw Unicode::unicode_dest_overflow();
    case Unicode::sourceIllegal: throw Unicode::unicode_malformed();
    }
    return out;
}

BufferAllocated hmac_md5(DigestFactory& digest_factory, const Buffer& key, const Buffer& first, const Buffer& second)
{
    HMACInstance::Ptr hmac = digest_factory.new_hmac(CryptoAlgs::MD5, key.c_data(), key.size());
    hmac->update(first.c_data(), first.size());
    hmac->update(second.c_data(), second.size());
    BufferAllocated out(HASH_SIZE, BufferFlags::WIPE_ON_FREE | BufferFlags::SIZE_IS_CAPACITY);
    hmac->final(out.data());
    return out;
}

std::string upper_c_locale(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return text;
}

void check_not_blank(const std::string& user, const std::string& password)
{
    if (user.empty())
        throw Exception("username is blank");
    if (password.empty())
        throw Exception("password is blank");
}

} // namespace

Challenge parse_challenge(const Buffer& message)
{
    Challenge challenge;
    if (message.size() < CHALLENGE_SERVER_CHALLENGE + SERVER_CHALLENGE_SIZE)
        throw Exception("NTLM challenge too short");
    std::memcpy(challenge.server_challenge, message.c_data() + CHALLENGE_SERVER_CHALLENGE, SERVER_CHALLENGE_SIZE);

    if (!(message[CHALLENGE_FLAGS_BYTE] & TARGET_INFO_PRESENT)
        || message.size() < CHALLENGE_TARGET_INFO + SECURITY_BUFFER_SIZE)
        return challenge;
    // Full-width fields, and the end computed in 64 bits, so that no length or offset
    // the proxy sends can wrap around into a plausible range.
    const std::uint64_t length = read_le(message, CHALLENGE_TARGET_INFO, 2);
    const std::uint64_t offset = read_le(message, CHALLENGE_TARGET_INFO + OFFSET_IN_BUFFER, 4);
    if (offset + length <= message.size())
        challenge.target_info.init(message.c_data() + offset, length, 0);
    return challenge;
}

std::uint64_t file_time_now()
{
    const Time now = Time::now();
    const std::uint64_t ticks = std::uint64_t(now.raw()) + std::uint64_t(Time::base_) * Time::prec;
    return file_time_from_ticks(ticks);
}

void split_domain_username(const std::string& combined, std::string& domain, std::string& user)
{
    std::vector<std::string> parts;
    Split::by_char_void<std::vector<std::string>, NullLex>(parts, combined, '\\', Split::SKIP_LEADING_SPACE);
    if (parts.size() == 1)
    {
        domain.clear();
        user = parts[0];
    }
    else if (parts.size() == 2)
    {
        domain = parts[0];
        user = parts[1];
    }
    else
        throw Exception("split_domain_username failed");
}

void add_security_buffer(std::size_t offset, const void* data, std::size_t length, Buffer& message)
{
    if (length > MAX_FIELD_LENGTH || message.size() > 0xFFFFFFFFu)
        throw Exception("NTLM field too long");
    write_le(message, offset, length, 2);
    write_le(message, offset + 2, length, 2);
    write_le(message, offset + OFFSET_IN_BUFFER, message.size(), 4);
    message.write(static_cast<const unsigned char*>(data), length);
}

std::string phase_3(DigestFactory& digest_factory, const std::string& challenge_text, const std::string& combined_user,
                    const std::string& password, std::uint64_t file_time,
                    const unsigned char (&client_nonce)[CLIENT_NONCE_SIZE])
{
    check_not_blank(combined_user, password);

    std::string domain, user;
    split_domain_username(combined_user, domain, user);

    // NT hash: MD4 of the password in UTF-16LE.
    const BufferAllocated password_utf16 = utf16le(password);
    BufferAllocated nt_hash(HASH_SIZE, BufferFlags::WIPE_ON_FREE | BufferFlags::SIZE_IS_CAPACITY);
    {
        DigestInstance::Ptr md4 = digest_factory.new_digest(CryptoAlgs::MD4);
        md4->update(password_utf16.c_data(), password_utf16.size());
        md4->final(nt_hash.data());
    }

    BufferAllocated decoded(0, BufferFlags::GROWABLE);
    base64->decode(decoded, challenge_text);
    const Challenge challenge = parse_challenge(decoded);

    const BufferAllocated identity = utf16le(upper_c_locale(user) + domain);
    const BufferAllocated ntlmv2_hash = hmac_md5(digest_factory, nt_hash, identity, Buffer());

    // Blob: 1, 1, six zero bytes, time stamp, client nonce, four zero bytes, target
    // information, four zero bytes.
    const std::size_t n = challenge.target_info.size();
    BufferAllocated blob(BLOB_FIXED_SIZE + n + BLOB_TRAILER_SIZE,
                         BufferFlags::ZERO_ON_ALLOC | BufferFlags::SIZE_IS_CAPACITY);
    blob[0] = 1;
    blob[1] = 1;
    write_le(blob, BLOB_TIME, file_time, 8);
    std::memcpy(blob.data() + BLOB_NONCE, client_nonce, CLIENT_NONCE_SIZE);
    if (n)
        std::memcpy(blob.data() + BLOB_FIXED_SIZE, challenge.target_info.c_data(), n);

    Buffer server_challenge(const_cast<unsigned char*>(challenge.server_challenge), SERVER_CHALLENGE_SIZE, true);
    const BufferAllocated proof = hmac_md5(digest_factory, ntlmv2_hash, server_challenge, blob);

    BufferAllocated nt_response(proof.size() + blob.size(), 0);
    nt_response.write(proof.c_data(), proof.size());
    nt_response.write(blob.c_data(), blob.size());

    BufferAllocated message(AUTH_HEADER_SIZE, BufferFlags::ZERO_ON_ALLOC | BufferFlags::GROWABLE);
    message.set_size(AUTH_HEADER_SIZE);
    std::memcpy(message.data(), SIGNATURE, sizeof(SIGNATURE));
    write_le(message, sizeof(SIGNATURE), TYPE_AUTHENTICATE, 4);
    add_security_buffer(AUTH_NT_RESPONSE, nt_response.c_data(), nt_response.size(), message);
    add_security_buffer(AUTH_USER, user.data(), user.size(), message);
    add_security_buffer(AUTH_DOMAIN, domain.data(), domain.size(), message);
    // The empty LM response, workstation and session key point at the message's end.
    for (const std::size_t empty : {AUTH_LM_RESPONSE, AUTH_WORKSTATION, AUTH_SESSION_KEY})
        write_le(message, empty + OFFSET_IN_BUFFER, message.size(), 4);
    message[AUTH_FLAGS] = FLAGS_OEM_NTLM[0];
    message[AUTH_FLAGS + 1] = FLAGS_OEM_NTLM[1];
    return base64->encode(message);
}

std::string phase_3(DigestFactory& digest_factory, const std::string& challenge, const std::string& user,
                    const std::string& password, RandomAPI& random)
{
    // What is wrong with the credentials is named before anything about the random source.
    check_not_blank(user, password);
    random.assert_crypto();
    unsigned char nonce[CLIENT_NONCE_SIZE];
    random.rand_bytes(nonce, sizeof(nonce));
    return phase_3(digest_factory, challenge, user, password, file_time_now(), nonce);
}

} // namespace quor::HTTPProxy::NTLM
