// The compression setting of a connection: the method chosen by the profile's and the
// server's "compress" / "comp-lzo" options, and whether compression is asymmetric
// (decompress what the server sends, never compress). It makes the compressor object
// for each key negotiation.
#pragma once

#include <string>

#include "core/foundation/exception.hpp"
#include "core/foundation/frame.hpp"
#include "core/protocol/compress.hpp"
#include "core/protocol/session_stats.hpp"

namespace quor {

class CompressContext
{
  public:
    enum Type : unsigned int
    {
        NONE = 0,
        COMP_STUB = 1,   // "stub"
        COMP_STUBv2 = 2, // "stub-v2"
        ANY = 3,         // chosen by the settings only
        ANY_LZO = 4,     // chosen by the settings only
        LZO = 5,         // "lzo"
        LZO_SWAP = 6,    // "lzo-swap"
        LZO_STUB = 7,    // "lzo-stub"
        LZ4 = 8,         // "lz4"
        LZ4v2 = 9,       // "lz4-v2"
        SNAPPY = 10,     // "snappy": known, but not built in
    };

    QUOR_SIMPLE_EXCEPTION(compressor_unavailable);

    CompressContext() = default;
    // A method without a compressor here raises compressor_unavailable.
    CompressContext(Type type, bool asym);

    Type type() const noexcept { return type_; }
    bool asym() const noexcept { return asym_; }

    Compress::Ptr new_compressor(const Frame::Ptr& frame, const SessionStats::Ptr& stats) const;

    // The method's name for log lines, e.g. "LZ4v2"; "NONE" also for unknown values.
    const char* str() const noexcept { return method_to_string(type_); }
    static const char* method_to_string(unsigned int type) noexcept;

    // The option keyword's method (case matters); NONE for any other text.
    static Type parse_method(const std::string& method) noexcept;

  private:
    static constexpr unsigned int LAST_AVAILABLE = LZ4v2;

    Type type_ = NONE;
    bool asym_ = false;
};

} // namespace quor
