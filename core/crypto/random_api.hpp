// The random-source interface. Every consumer of randomness (TLS, CBC IVs, session ids,
// key-method randoms, proxy nonces, remote-list shuffles) goes through it, so tests can
// inject a deterministic source. It is also a uniform random bit generator of 32-bit
// draws for the standard shuffles and distributions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/foundation/exception.hpp"
#include "core/foundation/rc.hpp"

namespace quor {

class RandomAPI : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<RandomAPI>;
    using result_type = std::uint32_t;

    virtual std::string name() const = 0;
    virtual bool is_crypto() const = 0;
    // Fills the buffer or raises.
    virtual void rand_bytes(unsigned char* buf, std::size_t size) = 0;
    // Fills the buffer; false on failure.
    virtual bool rand_bytes_noexcept(unsigned char* buf, std::size_t size) noexcept = 0;

    // Called before a source is used where predictability would be a weakness.
    void assert_crypto() const
    {
        if (!is_crypto())
            throw Exception("RandomAPI: " + name() + " algorithm is not crypto-strength");
    }

    // Uniform random bit generator: one draw is four bytes of rand_bytes.
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return 0xFFFFFFFFu; }
    result_type operator()()
    {
        unsigned char bytes[sizeof(result_type)];
        rand_bytes(bytes, sizeof(bytes));
        result_type value;
        std::memcpy(&value, bytes, sizeof(value));
        return value;
    }
};

} // namespace quor
