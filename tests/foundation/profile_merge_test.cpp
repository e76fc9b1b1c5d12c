// Profile merging: file references become inline blocks, failures become statuses.

#include "core/foundation/profile_merge.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace quor;

namespace {

constexpr std::uint64_t MAX_SIZE = 262144;

class ProfileMergeTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/quor_merge_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& content)
    {
        const std::string p = dir_ + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    ProfileMerge merge_file(const std::string& name, ProfileMerge::Follow follow, std::uint64_t max_size = MAX_SIZE)
    {
        return ProfileMerge(dir_ + "/" + name, "ovpn", "", follow, 512, max_size);
    }
    ProfileMergeFromString merge_text(const std::string& text, ProfileMerge::Follow follow)
    {
        return ProfileMergeFromString(text, dir_, follow, 512, MAX_SIZE);
    }

    std::string dir_;
};

} // namespace

TEST_F(ProfileMergeTest, ExtensionIsCheckedIgnoringCase)
{
    write("client.OVPN", "client\n");
    write("client.conf", "client\n");
    EXPECT_EQ(merge_file("client.OVPN", ProfileMerge::NO_REFERENCES).status(), ProfileMerge::MERGE_SUCCESS);
    const ProfileMerge m = merge_file("client.conf", ProfileMerge::NO_REFERENCES);
    EXPECT_EQ(m.status(), ProfileMerge::MERGE_OVPN_EXT_FAIL);
    EXPECT_EQ(m.error_text(), "ERR_PROFILE_NO_OVPN_EXTENSION: client.conf");
    EXPECT_EQ(m.basename(), "client.conf");
}

TEST_F(ProfileMergeTest, ProfileFileFailuresAreReported)
{
    write("bin.ovpn", std::string("client\0x", 8));
    write("big.ovpn", std::string(100, 'x'));
    const ProfileMerge bin = merge_file("bin.ovpn", ProfileMerge::NO_REFERENCES);
    EXPECT_EQ(bin.status(), ProfileMerge::MERGE_OVPN_FILE_FAIL);
    EXPECT_EQ(bin.error_text().rfind("ERR_PROFILE_FILE_IS_BINARY: ", 0), 0u) << bin.error_text();
    const ProfileMerge big = merge_file("big.ovpn", ProfileMerge::NO_REFERENCES, 50);
    EXPECT_EQ(big.status(), ProfileMerge::MERGE_OVPN_FILE_FAIL);
    EXPECT_EQ(big.error_text().rfind("ERR_PROFILE_FILE_TOO_LARGE: ", 0), 0u) << big.error_text();
    const ProfileMerge missing = merge_file("missing.ovpn", ProfileMerge::NO_REFERENCES);
    EXPECT_EQ(missing.status(), ProfileMerge::MERGE_OVPN_FILE_FAIL);
    EXPECT_EQ(missing.error_text().rfind("ERR_PROFILE_GENERIC: ", 0), 0u) << missing.error_text();
}

TEST_F(ProfileMergeTest, NeverOpensFifosOrDirectories)
{
    ASSERT_EQ(::mkfifo((dir_ + "/fifo.ovpn").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir_ + "/ca.crt").c_str(), 0600), 0);
    const ProfileMerge m = merge_file("fifo.ovpn", ProfileMerge::NO_REFERENCES);
    EXPECT_EQ(m.status(), ProfileMerge::MERGE_OVPN_FILE_FAIL);
    EXPECT_NE(m.error_text().find("not a regular file"), std::string::npos) << m.error_text();
    const ProfileMergeFromString r = merge_text("ca ca.crt\n", ProfileMerge::BASENAME_REFERENCES);
    EXPECT_EQ(r.status(), ProfileMerge::MERGE_REF_FAIL);
    EXPECT_EQ(r.error_text().rfind("ERR_PROFILE_GENERIC: ca.crt : not a regular file", 0), 0u) << r.error_text();
    std::filesystem::create_directory(dir_ + "/sub");
    const ProfileMergeFromString d = merge_text("ca sub\n", ProfileMerge::BASENAME_REFERENCES);
    EXPECT_EQ(d.status(), ProfileMerge::MERGE_REF_FAIL);
}

TEST_F(ProfileMergeTest, ReferencesBecomeInlineBlocks)
{
    write("ca.crt", "CERT");
    write("ta.key", "KEY\n");
    write("creds.txt", "user\npass\n");
    const ProfileMergeFromString m = merge_text("client\r\n"
                                                "ca ../keys/ca.crt\n"
                                                "tls-auth ta.key 1\n"
                                                "tls-crypt-v2\n"
                                                "http-proxy host 8080 creds.txt\n"
                                                "http-proxy host 8080 auto\n"
                                                "<cert>\n"
                                                "ca inside-a-block\n"
                                                "</cert>\n",
                                                ProfileMerge::BASENAME_REFERENCES);
    EXPECT_EQ(m.status(), ProfileMerge::MERGE_SUCCESS) << m.error_text();
    EXPECT_EQ(m.profile_content(),
              "client\n"
              "<ca>\nCERT\n</ca>\n"
              "key-direction 1\n<tls-auth>\nKEY\n</tls-auth>\n"
              "tls-crypt-v2\n"
              "http-proxy host 8080 auto\n<http-proxy-user-pass>\nuser\npass\n</http-proxy-user-pass>\n"
              "http-proxy host 8080 auto\n"
              "<cert>\nca inside-a-block\n</cert>\n");
    EXPECT_EQ(m.merged_paths().size(), 3u);
    const ProfileMergeFromString bidir = merge_text("tls-auth ta.key\n", ProfileMerge::BASENAME_REFERENCES);
    EXPECT_EQ(bidir.profile_content(), "key-direction bidirectional\n<tls-auth>\nKEY\n</tls-auth>\n");
}

TEST_F(ProfileMergeTest, ReferenceFailuresUseTheDocumentedTexts)
{
    write("bad.crt", "x\n</ca>\n");
    struct Case
    {
        std::string text;
        ProfileMerge::Follow follow;
        ProfileMerge::Status status;
        std::string error; // prefix
        std::string content;
    } cases[] = {
        {"ca missing.crt\n", ProfileMerge::BASENAME_REFERENCES, ProfileMerge::MERGE_REF_FAIL,
         "ERR_PROFILE_GENERIC: missing.crt : ", "ca missing.crt\n"},
        {"ca keys/\nverb 3\n", ProfileMerge::BASENAME_REFERENCES, ProfileMerge::MERGE_REF_FAIL,
         "ERR_PROFILE_NO_FILENAME: filename not provided", "verb 3\n"},
        {"ca ..\n", ProfileMerge::BASENAME_REFERENCES, ProfileMerge::MERGE_REF_FAIL, "ERR_PROFILE_CANT_FOLLOW_LINK: ..",
         ""},
        {"verb 3\nca ca.crt\nverb 4\n", ProfileMerge::NO_REFERENCES, ProfileMerge::MERGE_EXCEPTION,
         "ERR_PROFILE_CANT_FOLLOW_LINK: ca.crt: cannot follow file reference", "verb 3\n"},
        {"ca bad.crt\n", ProfileMerge::BASENAME_REFERENCES, ProfileMerge::MERGE_REF_FAIL,
         "ERR_PROFILE_GENERIC: bad.crt : option_error: multiline breakout detected", "ca bad.crt\n"},
        {"ca a.crt\nkey b.key\n", ProfileMerge::BASENAME_REFERENCES, ProfileMerge::MERGE_MULTIPLE_REF_FAIL,
         "ERR_PROFILE_GENERIC: a.crt, b.key", ""},
        {"a\n" + std::string(600, 'x') + "\n", ProfileMerge::NO_REFERENCES, ProfileMerge::MERGE_EXCEPTION,
         "ERR_PROFILE_LINE_TOO_LONG: line too long", "a\n"},
        {"ca " + std::string(257, 'f') + "\n", ProfileMerge::BASENAME_REFERENCES, ProfileMerge::MERGE_EXCEPTION,
         "ERR_PROFILE_GENERIC: option_error: option 'ca' is too long", ""},
        {"tls-auth ta.key " + std::string(17, 'd') + "\n", ProfileMerge::BASENAME_REFERENCES,
         ProfileMerge::MERGE_EXCEPTION, "ERR_PROFILE_GENERIC: option_error: option 'tls-auth' is too long", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text.substr(0, 40));
        const ProfileMergeFromString m = merge_text(c.text, c.follow);
        EXPECT_EQ(m.status(), c.status) << m.status_string();
        EXPECT_EQ(m.error_text().substr(0, c.error.size()), c.error);
        if (!c.content.empty() || c.status == ProfileMerge::MERGE_REF_FAIL)
        {
            EXPECT_EQ(m.profile_content(), c.content);
        }
    }
}

TEST_F(ProfileMergeTest, TextWithoutReferencesIsReturnedWithLineFeeds)
{
    const ProfileMergeFromString m =
        ProfileMergeFromString("client\r\ndev tun", "", ProfileMerge::NO_REFERENCES, 512, MAX_SIZE);
    EXPECT_EQ(m.status(), ProfileMerge::MERGE_SUCCESS);
    EXPECT_EQ(m.profile_content(), "client\ndev tun\n");
}

TEST_F(ProfileMergeTest, SizeBudgetCoversProfileAndReferences)
{
    std::string pad;
    while (pad.size() < MAX_SIZE - 10)
    {
        const std::size_t k = std::min<std::size_t>(MAX_SIZE - 10 - pad.size(), 400);
        pad += std::string(k - 1, '#') + "\n";
    }
    write("p.ovpn", "ca ca.crt\n" + pad);
    write("ca.crt", "X");
    const ProfileMerge m = merge_file("p.ovpn", ProfileMerge::BASENAME_REFERENCES);
    EXPECT_EQ(m.status(), ProfileMerge::MERGE_EXCEPTION);
    EXPECT_EQ(m.error_text(), "ERR_PROFILE_FILE_TOO_LARGE: ca.crt: file too large");
    write("q.ovpn", std::string(MAX_SIZE, '\n'));
    EXPECT_EQ(merge_file("q.ovpn", ProfileMerge::NO_REFERENCES).status(), ProfileMerge::MERGE_SUCCESS);
    const ProfileMergeFromString t(std::string(11, 'x'), "", ProfileMerge::NO_REFERENCES, 512, 10);
    EXPECT_EQ(t.error_text(), "ERR_PROFILE_FILE_TOO_LARGE: file too large");
}

TEST_F(ProfileMergeTest, FullPathReferencesStayInsideTheProfileDirectory)
{
    write("keys/ca.crt", "INSIDE\n");
    write("outside.crt", "OUT\n");
    const std::string sub = dir_ + "/profiles";
    std::filesystem::create_directory(sub);
    auto merge = [&](const std::string& text, ProfileMerge::Follow f) {
        return ProfileMergeFromString(text, dir_, f, 512, MAX_SIZE);
    };
    EXPECT_EQ(merge("ca keys/ca.crt\n", ProfileMerge::FULL_PATH_REFERENCES).profile_content(), "<ca>\nINSIDE\n</ca>\n");
    EXPECT_EQ(merge("ca keys/../keys/ca.crt\n", ProfileMerge::FULL_PATH_REFERENCES).status(),
              ProfileMerge::MERGE_SUCCESS);
    for (const std::string& ref :
         std::vector<std::string>{"../outside.crt", "keys/../../x", "/etc/hostname", dir_ + "/outside.crt"})
    {
        const ProfileMergeFromString m =
            ProfileMergeFromString("ca " + ref + "\n", sub, ProfileMerge::FULL_PATH_REFERENCES, 512, MAX_SIZE);
        EXPECT_EQ(m.status(), ProfileMerge::MERGE_REF_FAIL) << ref;
        EXPECT_EQ(m.error_text(), "ERR_PROFILE_CANT_FOLLOW_LINK: " + ref + ": reference leaves the profile directory");
    }
    const ProfileMergeFromString anywhere("ca ../outside.crt\n", sub, ProfileMerge::FULL_PATH_REFERENCES_ANYWHERE, 512,
                                          MAX_SIZE);
    EXPECT_EQ(anywhere.profile_content(), "<ca>\nOUT\n</ca>\n");
}

TEST(ProfileMergeNames, StatusStringsAndPathJoin)
{
    EXPECT_STREQ(ProfileMerge::status_string(6), "MERGE_MULTIPLE_REF_FAIL");
    EXPECT_STREQ(ProfileMerge::status_string(7), "MERGE_?");
    EXPECT_EQ(path::join("", "a"), "a");
    EXPECT_EQ(path::join("/d", "/a"), "/a");
    EXPECT_EQ(path::join("/d/", "a"), "/d/a");
    EXPECT_EQ(path::join("d", "\\a"), "\\a");
    unsigned int flags = 0;
    EXPECT_TRUE(ProfileMerge::is_fileref_directive("tls-auth", flags));
    EXPECT_EQ(flags, 1u);
    flags = 0;
    EXPECT_TRUE(ProfileMerge::is_fileref_directive("http-proxy", flags));
    EXPECT_EQ(flags, 4u);
    EXPECT_FALSE(ProfileMerge::is_fileref_directive("CA", flags));
}
