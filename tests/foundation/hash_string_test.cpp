// HashString over a stand-in digest: what is fed and how the result is rendered.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/foundation/hash_string.hpp"

using namespace quor;

namespace {

// Keeps the fed bytes; its "digest" is the first four of them, padded with 0xA5.
class RecordingDigest : public HashString::Digest
{
  public:
    explicit RecordingDigest(std::string* fed) : fed_(fed) {}
    void update(const unsigned char* data, std::size_t size) override
    {
        fed_->append(reinterpret_cast<const char*>(data), size);
    }
    std::size_t final(unsigned char* out) override
    {
        for (std::size_t i = 0; i < size(); ++i)
            out[i] = i < fed_->size() ? static_cast<unsigned char>((*fed_)[i]) : 0xA5;
        return size();
    }
    std::size_t size() const override { return 4; }

  private:
    std::string* fed_;
};

} // namespace

TEST(HashString, FeedsTextAndRendersLowerCaseHex)
{
    std::string fed;
    HashString h(std::make_unique<RecordingDigest>(&fed));
    h.update("ab");
    h.update(':');
    h.update(std::string("\xFF"));
    EXPECT_EQ(fed, "ab:\xFF");
    EXPECT_EQ(h.final_hex(), "61623aff");
}

TEST(HashString, FinalGivesABufferOfTheDigestSize)
{
    std::string fed = "\x01";
    HashString h(std::make_unique<RecordingDigest>(&fed));
    const BufferPtr b = h.final();
    ASSERT_EQ(b->size(), 4u);
    EXPECT_EQ((*b)[0], 0x01);
    EXPECT_EQ((*b)[3], 0xA5);
}
