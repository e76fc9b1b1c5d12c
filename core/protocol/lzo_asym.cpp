// LZO1X decoding as a small state machine. A stream is a sequence of literal runs and
// back-references; after each back-reference up to three literals may follow, encoded in
// the low two bits of the reference itself. The stream ends with a reference of
// distance 0 and length 1 (bytes 11 00 00).
#include "core/protocol/lzo_asym.hpp"

#include <cstring>

namespace quor::lzo_asym_impl {

namespace {

constexpr std::size_t M1_DISTANCE_BASE = 2049; // a 3-byte match right after a literal run
constexpr std::size_t M4_DISTANCE_BASE = 16384;

class Decoder
{
  public:
    Decoder(const unsigned char* in, std::size_t in_len, unsigned char* out, std::size_t cap)
        : ip_(in), ip_end_(in + in_len), out_(out), op_(out), op_end_(out + cap)
    {}

    int run();

    std::size_t written() const { return static_cast<std::size_t>(op_ - out_); }

  private:
    enum class Step
    {
        Instruction,      // a literal run or a match
        AfterLiterals,    // a match, or a 3-byte match at long distance
        Match,            // the instruction byte t is already read
        MatchDone,        // trailing literals taken from the match's last-but-one byte
        TrailingLiterals, // copy t literals, then read a match
    };

    bool next_byte(std::size_t& v)
    {
        if (ip_ >= ip_end_)
            return false;
        v = *ip_++;
        return true;
    }

    bool next_le16(std::size_t& v)
    {
        if (ip_end_ - ip_ < 2)
            return false;
        v = static_cast<std::size_t>(ip_[0]) | (static_cast<std::size_t>(ip_[1]) << 8);
        ip_ += 2;
        return true;
    }

    // A zero count means "long": each zero byte adds 255, the first non-zero byte n ends
    // it with base + n. The input bound keeps the sum small.
    bool long_count(std::size_t base, std::size_t& t)
    {
        std::size_t b = 0;
        for (;;)
        {
            if (!next_byte(b))
                return false;
            if (b != 0)
            {
                t += base + b;
                return true;
            }
            t += 255;
        }
    }

    int copy_literals(std::size_t n)
    {
        if (n > static_cast<std::size_t>(ip_end_ - ip_))
            return LZOASYM_E_INPUT_OVERRUN;
        if (n > static_cast<std::size_t>(op_end_ - op_))
            return LZOASYM_E_OUTPUT_OVERRUN;
        std::memcpy(op_, ip_, n);
        op_ += n;
        ip_ += n;
        return LZOASYM_E_OK;
    }

    // Forward byte copy: a source overlapping the destination repeats the pattern.
    int copy_match(std::size_t distance, std::size_t n)
    {
        if (distance == 0 || distance > written())
            return LZOASYM_E_LOOKBEHIND_OVERRUN;
        if (n > static_cast<std::size_t>(op_end_ - op_))
            return LZOASYM_E_OUTPUT_OVERRUN;
        const unsigned char* m = op_ - distance;
        if (distance >= n)
        {
            std::memcpy(op_, m, n);
            op_ += n;
        }
        else
        {
            while (n--)
                *op_++ = *m++;
        }
        return LZOASYM_E_OK;
    }

    const unsigned char* ip_;
    const unsigned char* const ip_end_;
    unsigned char* const out_;
    unsigned char* op_;
    unsigned char* const op_end_;
};

int Decoder::run()
{
    std::size_t t = 0;
    int rc = LZOASYM_E_OK;
    Step step = Step::Instruction;

    if (ip_ == ip_end_)
        return LZOASYM_E_EOF_NOT_FOUND;
    if (*ip_ > 17)
    {
        t = *ip_++ - 17u;
        if (t < 4)
            step = Step::TrailingLiterals;
        else
        {
            if ((rc = copy_literals(t)) != LZOASYM_E_OK)
                return rc;
            step = Step::AfterLiterals;
        }
    }

    for (;;)
    {
        switch (step)
        {
        case Step::Instruction:
            if (!next_byte(t))
                return LZOASYM_E_EOF_NOT_FOUND;
            if (t >= 16)
            {
                step = Step::Match;
                break;
            }
            if (t == 0 && !long_count(15, t))
                return LZOASYM_E_INPUT_OVERRUN;
            if ((rc = copy_literals(t + 3)) != LZOASYM_E_OK)
                return rc;
            step = Step::AfterLiterals;
            break;

        case Step::AfterLiterals:
        {
            if (!next_byte(t))
                return LZOASYM_E_EOF_NOT_FOUND;
            if (t >= 16)
            {
                step = Step::Match;
                break;
            }
            std::size_t b = 0;
            if (!next_byte(b))
                return LZOASYM_E_INPUT_OVERRUN;
            if ((rc = copy_match(M1_DISTANCE_BASE + (t >> 2) + (b << 2), 3)) != LZOASYM_E_OK)
                return rc;
            step = Step::MatchDone;
            break;
        }

        case Step::Match:
        {
            std::size_t distance = 0;
            std::size_t length = 0;
            std::size_t b = 0;
            if (t >= 64)
            {
                if (!next_byte(b))
                    return LZOASYM_E_INPUT_OVERRUN;
                distance = ((t >> 2) & 7) + (b << 3) + 1;
                length = (t >> 5) + 1;
            }
            else if (t >= 32)
            {
                length = t & 31;
                if (length == 0 && !long_count(31, length))
                    return LZOASYM_E_INPUT_OVERRUN;
                if (!next_le16(b))
                    return LZOASYM_E_INPUT_OVERRUN;
                distance = (b >> 2) + 1;
                length += 2;
            }
            else if (t >= 16)
            {
                length = t & 7;
                if (length == 0 && !long_count(7, length))
                    return LZOASYM_E_INPUT_OVERRUN;
                if (!next_le16(b))
                    return LZOASYM_E_INPUT_OVERRUN;
                distance = ((t & 8) << 11) + (b >> 2);
                if (distance == 0)
                {
                    if (length != 1)
                        return LZOASYM_E_ERROR;
                    return ip_ == ip_end_ ? LZOASYM_E_OK : LZOASYM_E_INPUT_NOT_CONSUMED;
                }
                distance += M4_DISTANCE_BASE;
                length += 2;
            }
            else
            {
                if (!next_byte(b))
                    return LZOASYM_E_INPUT_OVERRUN;
                distance = 1 + (t >> 2) + (b << 2);
                length = 2;
            }
            if ((rc = copy_match(distance, length)) != LZOASYM_E_OK)
                return rc;
            step = Step::MatchDone;
            break;
        }

        case Step::MatchDone:
            // Every match consumed at least two bytes, so ip_ - 2 is inside the input.
            t = ip_[-2] & 3u;
            step = t == 0 ? Step::Instruction : Step::TrailingLiterals;
            break;

        case Step::TrailingLiterals:
            if ((rc = copy_literals(t)) != LZOASYM_E_OK)
                return rc;
            if (!next_byte(t))
                return LZOASYM_E_EOF_NOT_FOUND;
            step = Step::Match;
            break;
        }
    }
}

} // namespace

int lzo1x_decompress_safe(const unsigned char* in, std::size_t in_len, unsigned char* out, std::size_t* out_len)
{
    const std::size_t cap = *out_len;
    *out_len = 0;
    if (in_len > LZOASYM_MAX_INPUT_SIZE)
        return LZOASYM_E_ERROR;
    Decoder d(in, in_len, out, cap);
    const int rc = d.run();
    *out_len = d.written();
    return rc;
}

} // namespace quor::lzo_asym_impl
