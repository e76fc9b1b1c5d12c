// Whole-file reads: limits, the exact error texts and the UTF-8 checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "core/foundation/file.hpp"

using namespace quor;

namespace {

// Gives each test a fresh temporary directory and removes it afterwards. Tests create their input
// through `write`, which notes each path for the cleanup, and use `error_text` to turn an expected
// exception into its message, so that whole texts, file name included, can be compared.
class FileRead : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string tmpl = ::testing::TempDir() + "quor_file_XXXXXX";
        // mkdtemp replaces the X characters in place, so the name is valid only after this call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // Files go first because rmdir removes only an empty directory. A path written twice is
        // listed twice; its second removal fails harmlessly.
        for (const auto& f : files_)
            std::remove(f.c_str());
        ::rmdir(dir_.c_str());
    }

    std::string write(const std::string& name, const std::string& content)
    {
        const std::string path = dir_ + "/" + name;
        // The temporary stream closes at the end of the statement, so the content is on file
        // before a test reads it.
        std::ofstream(path, std::ios::binary) << content;
        files_.push_back(path);
        return path;
    }

    template <typename E>
    static std::string error_text(const std::function<void()>& f)
    {
        try
        {
            f();
        }
        catch (const E& e)
        {
            // Only E is caught; an exception of another type escapes and fails the test.
            return e.what();
        }
        return "(no exception)";
    }

    std::string dir_;
    std::vector<std::string> files_;
};

} // namespace

TEST_F(FileRead, ReadsBinaryWithFlagsAndLimit)
{
    // The explicit length keeps the bytes after the embedded zero.
    const std::string path = write("bin", std::string("a\0b\xFF", 4));
    const BufferPtr b = read_binary(path, 4, BufferAllocated::WIPE_ON_FREE);
    ASSERT_EQ(b->size(), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b->c_data()), 4), std::string("a\0b\xFF", 4));
    EXPECT_TRUE(b->flags() & BufferAllocated::WIPE_ON_FREE);
    EXPECT_TRUE(b->flags() & BufferAllocated::SIZE_IS_CAPACITY);
    // A limit of 0 switches the check off, while a limit equal to the size, as above, passes.
    EXPECT_EQ(read_binary(path, 0)->size(), 4u);
    EXPECT_EQ(read_binary(write("empty", ""), 10)->size(), 0u);
}

TEST_F(FileRead, ReportsOpenAndSizeFailuresWithTheFileName)
{
    const std::string path = write("big", "12345");
    EXPECT_EQ(error_text<file_too_large>([&] { read_binary(path, 4); }), "file too large [5/4]: " + path);
    const std::string missing = dir_ + "/missing";
    EXPECT_EQ(error_text<open_file_error>([&] { read_binary(missing); }), "cannot open for read: " + missing);
    // A directory gives the same error as a missing file.
    EXPECT_EQ(error_text<open_file_error>([&] { read_binary(dir_); }), "cannot open for read: " + dir_);
}

TEST_F(FileRead, TextDropsByteOrderMarkAndChecksUtf8)
{
    EXPECT_EQ(read_text_utf8(write("bom", "\xEF\xBB\xBF")), "");
    EXPECT_EQ(read_text_utf8(write("bomtext", "\xEF\xBB\xBFremote x\n")), "remote x\n");
    EXPECT_EQ(read_text_utf8(write("utf8", "caf\xC3\xA9\n")), "caf\xC3\xA9\n");
    EXPECT_EQ(read_text_utf8(write("empty", "")), "");
}

TEST_F(FileRead, TextRejectsBinaryAndMalformedFiles)
{
    // A zero byte is valid UTF-8, so binary files need a check of their own.
    const std::string binary = write("binary", std::string("ab\0c", 4));
    EXPECT_EQ(error_text<file_is_binary>([&] { read_text_utf8(binary); }), "file is binary: " + binary);
    // A byte that is never valid, a cut-off byte order mark and a lead byte without its
    // continuation.
    for (const std::string& content : {std::string("a\xFF"), std::string("\xEF\xBB"), std::string("x\xC3")})
    {
        const std::string path = write("bad", content);
        EXPECT_EQ(error_text<file_not_utf8>([&] { read_text_utf8(path); }), "file is not UTF8: " + path);
    }
    const std::string big = write("big", "abcdef");
    EXPECT_THROW(read_text_utf8(big, 5), file_too_large);
}
