// Pre-shared 256-byte keys and their 64-byte slices. One key file feeds tls-auth,
// tls-crypt and the key block of key method 2; each user picks its slice by purpose
// (cipher or HMAC), direction (send or receive) and, for key direction 1, the inverse.
#pragma once

#include <cstddef>
#include <string>

#include "core/foundation/buffer.hpp"
#include "core/foundation/exception.hpp"

namespace quor {

// One 64-byte slice of a static key, wiped when it goes.
class StaticKey
{
  public:
    StaticKey() : key_data_(0, BufferFlags::WIPE_ON_FREE) {}
    StaticKey(const unsigned char* data, std::size_t size) : key_data_(data, size, BufferFlags::WIPE_ON_FREE) {}

    std::size_t size() const noexcept { return key_data_.size(); }
    const unsigned char* data() const noexcept { return key_data_.c_data(); }
    void erase() { key_data_.init(0, BufferFlags::WIPE_ON_FREE); }

  private:
    BufferAllocated key_data_;
};

class VPNStaticKey
{
  public:
    // Slice selectors, combined into the flags of slice().
    static constexpr unsigned int SLICE_HMAC = 1;    // HMAC key (else cipher key)
    static constexpr unsigned int SLICE_DECRYPT = 2; // receive direction (else send)
    static constexpr unsigned int SLICE_INVERSE = 4; // key direction 1

    static constexpr std::size_t KEY_SIZE = 256;
    static constexpr std::size_t SLICE_SIZE = 64;

    QUOR_SIMPLE_EXCEPTION(static_key_parse_error);
    QUOR_SIMPLE_EXCEPTION(static_key_bad_size);

    VPNStaticKey() : key_data_(0, BufferFlags::WIPE_ON_FREE) {}

    // Reads a static key file: 512 hex digits between the begin and end markers.
    // On failure the key held before is kept.
    void parse(const std::string& key_text);

    // The 64-byte slice for a purpose; a key that is not exactly 256 bytes throws
    // static_key_bad_size.
    StaticKey slice(unsigned int flags) const;

    // Replaces the key with size bytes (the tls-crypt-v2 client key, the key block).
    void set(const unsigned char* data, std::size_t size) { key_data_.init(data, size, BufferFlags::WIPE_ON_FREE); }

    bool defined() const noexcept { return key_data_.defined(); }
    std::size_t size() const noexcept { return key_data_.size(); }
    const unsigned char* data() const noexcept { return key_data_.c_data(); }
    void erase() { key_data_.init(0, BufferFlags::WIPE_ON_FREE); }

  private:
    BufferAllocated key_data_;
};

} // namespace quor
