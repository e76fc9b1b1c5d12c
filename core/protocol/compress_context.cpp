// Compression methods, their names and keywords, and the compressor each one makes.
#include "core/protocol/compress_context.hpp"

#include "core/protocol/compress_lz4.hpp"
#include "core/protocol/compress_lzo.hpp"
#include "core/protocol/compress_stub.hpp"

namespace quor {

// Turns option keywords into method values and method values into compressor objects. Text goes
// through parse_method to a Type, the constructor refuses a Type above LAST_AVAILABLE, and
// new_compressor later builds the matching object from the stored type_ and asym_. Because the
// check is made at construction, an unusable method fails there and not at the first key
// negotiation.
CompressContext::CompressContext(Type type, bool asym) : type_(type), asym_(asym)
{
    if (type > LAST_AVAILABLE)
        throw compressor_unavailable();
}

Compress::Ptr CompressContext::new_compressor(const Frame::Ptr& frame, const SessionStats::Ptr& stats) const
{
    switch (type_)
    {
    case COMP_STUB: return Compress::Ptr(new CompressStub(frame, stats, true));
    case COMP_STUBv2: return Compress::Ptr(new CompressStubV2(frame, stats));
    // These three share the stub without swap support, which sends uncompressed framing but can
    // still decode LZO_COMPRESS packets.
    case ANY:
    case ANY_LZO:
    case LZO_STUB: return Compress::Ptr(new CompressStub(frame, stats, false));
    case LZO: return Compress::Ptr(new CompressLZOAsym(frame, stats, false, asym_));
    case LZO_SWAP: return Compress::Ptr(new CompressLZOAsym(frame, stats, true, asym_));
    case LZ4: return Compress::Ptr(new CompressLZ4(frame, stats, asym_));
    case LZ4v2: return Compress::Ptr(new CompressLZ4v2(frame, stats, asym_));
    case NONE: return Compress::Ptr(new CompressNull(frame, stats));
    // The cases cover 0 to 9 and the constructor bars anything higher, so this catches a method
    // added to the enum without a case here.
    default: throw compressor_unavailable();
    }
}

const char* CompressContext::method_to_string(unsigned int type) noexcept
{
    switch (type)
    {
    case COMP_STUB: return "COMP_STUB";
    case COMP_STUBv2: return "COMP_STUBv2";
    case ANY: return "ANY";
    case ANY_LZO: return "ANY_LZO";
    case LZO: return "LZO";
    case LZO_SWAP: return "LZO_SWAP";
    case LZO_STUB: return "LZO_STUB";
    case LZ4: return "LZ4";
    case LZ4v2: return "LZ4v2";
    case SNAPPY: return "SNAPPY";
    default: return "NONE";
    }
}

CompressContext::Type CompressContext::parse_method(const std::string& method) noexcept
{
    static const struct
    {
        const char* keyword;
        Type type;
    } keywords[] = {
        {"stub", COMP_STUB},    {"stub-v2", COMP_STUBv2}, {"lzo", LZO},
        {"lzo-swap", LZO_SWAP}, {"lzo-stub", LZO_STUB},   {"lz4", LZ4},
        {"lz4-v2", LZ4v2},      {"snappy", SNAPPY},
    };
    // The comparison is exact. "snappy" gives SNAPPY (10), which the constructor rejects, while
    // unknown text such as "LZ4" gives NONE, which leads to CompressNull.
    for (const auto& k : keywords)
        if (method == k.keyword)
            return k.type;
    return NONE;
}

} // namespace quor
