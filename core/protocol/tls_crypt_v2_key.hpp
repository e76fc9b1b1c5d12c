// tls-crypt-v2 key files. A client key is a PEM block holding the client's 256-byte
// tls-crypt key followed by its wrapped copy (WKc), which the client sends unencrypted
// with its first packet so that the server can recover the key. The server key is
// parsed the same way; a client never uses it.
#pragma once

#include <cstddef>
#include <string>

#include "core/foundation/buffer.hpp"
#include "core/foundation/exception.hpp"
#include "core/protocol/static_key.hpp"
#include "core/protocol/tls_crypt.hpp"

namespace quor {

class TLSCryptV2ClientKey
{
  public:
    QUOR_SIMPLE_EXCEPTION(tls_crypt_v2_client_key_parse_error);
    QUOR_SIMPLE_EXCEPTION(tls_crypt_v2_client_key_bad_size);

    static constexpr std::size_t KEY_SIZE = VPNStaticKey::KEY_SIZE;

    // The context's digest size is the least length of WKc (its tag).
    explicit TLSCryptV2ClientKey(const TLSCryptContext::Ptr& context)
        : tag_size_(context->digest_size()), key_(0, BufferFlags::WIPE_ON_FREE), wkc_(0, BufferFlags::WIPE_ON_FREE)
    {}

    // On failure nothing read before is changed.
    void parse(const std::string& key_text);

    void extract_key(VPNStaticKey& tls_key) const { tls_key.set(key_.c_data(), key_.size()); }
    void extract_wkc(BufferAllocated& wkc) const { wkc = wkc_; }

  private:
    std::size_t tag_size_;
    BufferAllocated key_;
    BufferAllocated wkc_;
};

class TLSCryptV2ServerKey
{
  public:
    QUOR_SIMPLE_EXCEPTION(tls_crypt_v2_server_key_parse_error);
    QUOR_SIMPLE_EXCEPTION(tls_crypt_v2_server_key_bad_size);

    static constexpr std::size_t KEY_SIZE = 128;

    TLSCryptV2ServerKey() : key_(0, BufferFlags::WIPE_ON_FREE) {}

    void parse(const std::string& key_text);
    void extract_key(VPNStaticKey& key) const { key.set(key_.c_data(), key_.size()); }

  private:
    BufferAllocated key_;
};

} // namespace quor
