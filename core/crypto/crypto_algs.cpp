// Name lookup and data-channel legality checks over the algorithm table.
#include "core/crypto/crypto_algs.hpp"

namespace quor::CryptoAlgs {

namespace {

// Turns algorithm names into table rows and refuses rows that may not protect the data channel.
// The name comparison folds only A to Z, so it does not depend on the locale.
bool equal_ignore_case(const std::string& a, const char* b)
{
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
    {
        auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return i == a.size() && b[i] == '\0';
}

} // namespace

Type lookup(const std::string& name)
{
    // The loop index becomes the Type value, so the enum and the table must keep the same order.
    for (std::size_t i = 0; i < SIZE; ++i)
        if (equal_ignore_case(name, algs[i].name))
            return static_cast<Type>(i);
    throw crypto_alg(name + ": not found");
}

Type legal_dc_cipher(Type type)
{
    const Alg& alg = get(type);
    // Both bits must be set: AES-256-CTR has only ALG_CIPHER and is refused, while NONE carries
    // both and passes.
    if ((alg.flags & (ALG_CIPHER | ALG_DATA_CHANNEL)) != (ALG_CIPHER | ALG_DATA_CHANNEL))
        throw crypto_alg(std::string(alg.name) + ": bad cipher for data channel use");
    return type;
}

Type legal_dc_digest(Type type)
{
    const Alg& alg = get(type);
    if ((alg.flags & (ALG_DIGEST | ALG_DATA_CHANNEL)) != (ALG_DIGEST | ALG_DATA_CHANNEL))
        throw crypto_alg(std::string(alg.name) + ": bad digest for data channel use");
    return type;
}

} // namespace quor::CryptoAlgs
