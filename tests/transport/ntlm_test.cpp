// NTLMv2 authenticate messages against the MS-NLMP example values, and the reading of
// hostile challenges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/foundation/base64.hpp"
#include "core/foundation/hexstr.hpp"
#include "core/transport/ntlm.hpp"
#include "tests/support/test_helpers.hpp"
#include "tests/support/transport/auth_fixtures.hpp"
#include "tests/support/transport/ntlm_challenge.hpp"

using namespace quor;
using namespace quor::HTTPProxy;

namespace {

constexpr unsigned char CLIENT_NONCE[NTLM::CLIENT_NONCE_SIZE] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};

unsigned le16(const std::string& m, std::size_t at)
{
    return unsigned(static_cast<unsigned char>(m[at])) | unsigned(static_cast<unsigned char>(m[at + 1])) << 8;
}

unsigned long le32(const std::string& m, std::size_t at)
{
    return le16(m, at) | static_cast<unsigned long>(le16(m, at + 2)) << 16;
}

// The bytes a security buffer of the authenticate message points at, after checking
// that its two length fields agree and that it lies inside the message.
std::string field(const std::string& m, std::size_t at)
{
    EXPECT_EQ(le16(m, at), le16(m, at + 2));
    const unsigned long offset = le32(m, at + 4);
    EXPECT_LE(offset + le16(m, at), m.size());
    return m.substr(offset, le16(m, at));
}

std::string hex(const std::string& bytes)
{
    return render_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

class Ntlm : public testing::Test
{
  protected:
    DigestFactory::Ptr factory = test::make_digest_factory();

    std::string message(const std::string& challenge, const std::string& user = "Domain\\User",
                        std::uint64_t file_time = 0)
    {
        return base64->decode(NTLM::phase_3(*factory, challenge, user, "Password", file_time, CLIENT_NONCE));
    }
};

} // namespace

TEST_F(Ntlm, NegotiateMessageIsFixed)
{
    EXPECT_EQ(hex(base64->decode(NTLM::NEGOTIATE_MESSAGE)), "4e544c4d535350000100000002020000");
}

TEST_F(Ntlm, MsNlmpExampleProof)
{
    // MS-NLMP's NTLMv2 example: time 0, client challenge aa..aa; its NTProofStr is
    // 68cd0ab851e51c96aabc927bebef6a1c, and the target information ends exactly at the
    // end of the challenge message.
    const std::string m = message(test::ms_nlmp_example_challenge());
    EXPECT_EQ(m.substr(0, 12), std::string("NTLMSSP\0\3\0\0\0", 12));
    const std::string nt = field(m, 20);
    ASSERT_EQ(nt.size(), 48u + 36u);
    EXPECT_EQ(hex(nt.substr(0, 16)), "68cd0ab851e51c96aabc927bebef6a1c");
    EXPECT_EQ(hex(nt.substr(16, 28)), "0101000000000000"
                                      "0000000000000000"
                                      "aaaaaaaaaaaaaaaa"
                                      "00000000");
    EXPECT_EQ(nt.substr(44, 36), base64->decode(test::ms_nlmp_example_challenge()).substr(68, 36));
    EXPECT_EQ(hex(nt.substr(80)), "00000000");
}

TEST_F(Ntlm, MessageLayout)
{
    const std::string m = message(test::ms_nlmp_example_challenge());
    EXPECT_EQ(le32(m, 20 + 4), 64u);   // NT response first
    EXPECT_EQ(field(m, 36), "User");   // user as 8-bit text, after it
    EXPECT_EQ(field(m, 28), "Domain"); // then the domain
    EXPECT_EQ(le32(m, 36 + 4), 64u + 84u);
    EXPECT_EQ(le32(m, 28 + 4), 64u + 84u + 4u);
    EXPECT_EQ(m.size(), 64u + 84u + 4u + 6u);
    for (const std::size_t empty : {12, 44, 52})
    {
        EXPECT_EQ(le16(m, empty), 0u);
        EXPECT_EQ(le32(m, empty + 4), m.size());
    }
    EXPECT_EQ(le32(m, 60), 0x00000202u);
}

TEST_F(Ntlm, TimeStampIsHundredNanosecondsSince1601)
{
    EXPECT_EQ(NTLM::file_time_from_ticks(0), 116444736000000000u);
    EXPECT_EQ(NTLM::file_time_from_ticks(1024), 116444736010000000u);
    EXPECT_EQ(NTLM::file_time_from_ticks(1), 116444736000009765u); // rounds down
    const std::string nt = field(message(test::ms_nlmp_example_challenge(), "Domain\\User", 0x0102030405060708u), 20);
    EXPECT_EQ(hex(nt.substr(16 + 8, 8)), "0807060504030201");
}

TEST_F(Ntlm, ChallengeWithoutTargetInformationGivesShortResponse)
{
    test::ChallengeSetup setup;
    setup.target_info = "ignored without the flag";
    setup.target_info_flag = false;
    EXPECT_EQ(field(message(test::ntlm_challenge_base64(setup)), 20).size(), 48u);
}

TEST_F(Ntlm, LongTargetInformationIsCopiedWhole)
{
    // 300 bytes: more than one length byte can carry, so both the 16-bit length of the
    // challenge and of the NT response must be used whole.
    test::ChallengeSetup setup;
    for (int i = 0; i < 300; ++i)
        setup.target_info += char(i);
    const std::string nt = field(message(test::ntlm_challenge_base64(setup), "Domain\\User", 116444736010000000u), 20);
    ASSERT_EQ(nt.size(), 48u + 300u);
    EXPECT_EQ(nt.substr(44, 300), setup.target_info);
    // Proof computed independently over the same blob.
    EXPECT_EQ(hex(nt.substr(0, 16)), "8e45510c7bbd3e28b7708482c723e5e3");
}

TEST_F(Ntlm, TargetInformationOutsideTheMessageIsLeftOut)
{
    struct Case
    {
        std::int64_t offset;
        std::int64_t length;
    };
    const Case cases[] = {
        {48, 11},         // one byte past the end
        {49, 10},         // starts inside, ends past the end
        {0x10000030, 10}, // an offset whose low 16 bits look valid
        {0xFFFFFFFF, 10}, // offset + length would wrap in 32 bits
        {48, 0xFFFF},
    };
    for (const Case& c : cases)
    {
        test::ChallengeSetup setup;
        setup.target_info = "0123456789";
        setup.offset = c.offset;
        setup.length = c.length;
        EXPECT_EQ(field(message(test::ntlm_challenge_base64(setup)), 20).size(), 48u) << c.offset << " " << c.length;
    }
}

TEST_F(Ntlm, ParsesChallengeFields)
{
    test::ChallengeSetup setup;
    setup.server_challenge = "ABCDEFGH";
    setup.target_info = "xyz";
    const std::string raw = test::ntlm_challenge_bytes(setup);
    const BufferAllocated buf(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), 0);
    const NTLM::Challenge c = NTLM::parse_challenge(buf);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.server_challenge), 8), "ABCDEFGH");
    EXPECT_EQ(buf_to_string(c.target_info), "xyz");

    // Shorter than the target-information fields: no target information, the rest reads.
    const BufferAllocated cut(reinterpret_cast<const unsigned char*>(raw.data()), 40, 0);
    EXPECT_EQ(NTLM::parse_challenge(cut).target_info.size(), 0u);
    const BufferAllocated too_short(reinterpret_cast<const unsigned char*>(raw.data()), 31, 0);
    EXPECT_EQ(test::error_of([&] { NTLM::parse_challenge(too_short); }), "NTLM challenge too short");
}

TEST_F(Ntlm, SplitsDomainAndUser)
{
    std::string domain = "x", user;
    NTLM::split_domain_username("DOM\\u", domain, user);
    EXPECT_EQ(domain, "DOM");
    EXPECT_EQ(user, "u");
    NTLM::split_domain_username(" bare", domain, user);
    EXPECT_EQ(domain, "");
    EXPECT_EQ(user, "bare");
    NTLM::split_domain_username(" D\\ u", domain, user);
    EXPECT_EQ(domain, "D");
    EXPECT_EQ(user, "u");
    EXPECT_EQ(test::error_of([&] { NTLM::split_domain_username("a\\b\\c", domain, user); }),
              "split_domain_username failed");
}

TEST_F(Ntlm, RefusesBadInput)
{
    const std::string ch = test::ms_nlmp_example_challenge();
    test::RepeatingRandom weak(0, false);
    test::RepeatingRandom strong(0xaa);
    EXPECT_EQ(test::error_of([&] { NTLM::phase_3(*factory, ch, "", "p", strong); }), "username is blank");
    EXPECT_EQ(test::error_of([&] { NTLM::phase_3(*factory, ch, "u", "", strong); }), "password is blank");
    EXPECT_EQ(test::error_of([&] { NTLM::phase_3(*factory, ch, "u", "p", weak); }),
              "RandomAPI: repeating algorithm is not crypto-strength");
    // A blank user or password is named as such whatever the random source.
    EXPECT_EQ(test::error_of([&] { NTLM::phase_3(*factory, ch, "", "p", weak); }), "username is blank");
    EXPECT_EQ(test::error_of([&] { NTLM::phase_3(*factory, ch, "u", "", weak); }), "password is blank");
    EXPECT_EQ(test::error_of([&] { NTLM::phase_3(*factory, ch, "a\\b\\c", "p", strong); }),
              "split_domain_username failed");
    EXPECT_EQ(test::error_of([&] { NTLM::phase_3(*factory, ch, "u", "\xc3\x28", strong); }), "unicode_malformed");
    EXPECT_EQ(test::error_of([&] { NTLM::phase_3(*factory, "not base64!", "u", "p", strong); }), "base64_decode_error");
    EXPECT_EQ(test::error_of([&] { NTLM::phase_3(*factory, "TlRMTVNTUAAC", "u", "p", strong); }),
              "NTLM challenge too short");
    // User names longer than a byte can count are carried whole.
    const std::string long_user(400, 'u');
    EXPECT_EQ(field(base64->decode(NTLM::phase_3(*factory, ch, long_user, "p", strong)), 36), long_user);
}

TEST_F(Ntlm, ClockAndRandomFormUsesTheNonce)
{
    test::RepeatingRandom strong(0xaa);
    const std::string nt = field(
        base64->decode(NTLM::phase_3(*factory, test::ms_nlmp_example_challenge(), "Domain\\User", "Password", strong)),
        20);
    EXPECT_EQ(hex(nt.substr(32, 8)), "aaaaaaaaaaaaaaaa");
}
