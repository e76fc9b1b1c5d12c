// A SessionStats that keeps one counter per error code, so tests can see exactly what
// the data path counted.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "core/foundation/error.hpp"
#include "core/protocol/session_stats.hpp"

namespace quor::test {

class CountingStats : public SessionStats
{
  public:
    using Ptr = RCPtr<CountingStats>;

    void error(std::size_t code, const std::string* text = nullptr) noexcept override
    {
        if (code < errors.size())
            ++errors[code];
        if (text)
            last_text = *text;
    }

    std::size_t count(Error::Type code) const { return errors[code]; }

    std::size_t total() const
    {
        std::size_t n = 0;
        for (std::size_t e : errors)
            n += e;
        return n;
    }

    std::array<std::size_t, Error::N_ERRORS> errors{};
    std::string last_text;
};

} // namespace quor::test
