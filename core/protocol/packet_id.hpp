// Packet ids and the receive-side replay window.
//
// Every data packet and every wrapped control packet carries a 32-bit id (and, in the
// long form used by the control channel, a 32-bit time stamp naming the id series).
// The sender numbers packets from 1; the receiver keeps one bit per recent id in a
// 2048-bit ring so that a replayed, very old or forged-old packet is refused.
//
//   receive: read_next (parse)  ->  test_add(commit=false) (cheap pre-check)
//            -> decrypt / authenticate  ->  test_add(commit=true) (record)
//
// Refusals are results, never exceptions: test_add counts the Error::Type in the
// window's SessionStats and the caller drops the packet.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "core/foundation/buffer.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/exception.hpp"
#include "core/protocol/session_stats.hpp"

namespace quor {

struct PacketID
{
    using id_type = std::uint32_t;
    using time_type = std::int64_t; // whole seconds since the Unix epoch; 0 = no time

    enum Form : int
    {
        SHORT_FORM = 0, // id
        LONG_FORM = 1,  // id, time
    };

    static constexpr std::size_t ID_SIZE = 4;
    static constexpr std::size_t TIME_SIZE = 4;

    static constexpr std::size_t size(int form) noexcept { return form == LONG_FORM ? ID_SIZE + TIME_SIZE : ID_SIZE; }

    id_type id = 0; // 0 is never a valid id
    time_type time = 0;

    bool is_valid() const noexcept { return id != 0; }

    // Appends id (and time in the long form) to buf, or with prepend puts them in front
    // so that buf begins with id then time. Raises the buffer's range errors.
    void write(Buffer& buf, int form, bool prepend) const
    {
        unsigned char wire[ID_SIZE + TIME_SIZE];
        put_be32(wire, id);
        // Only the low 32 bits of the time travel.
        put_be32(wire + ID_SIZE, static_cast<std::uint32_t>(static_cast<std::uint64_t>(time)));
        const std::size_t n = size(form);
        if (prepend)
            buf.prepend(wire, n);
        else
            buf.write(wire, n);
    }

    // Takes id (and time in the long form) from the front of buf; raises
    // buffer_underflow when too few bytes are there, consuming nothing.
    void read(Buffer& buf, int form)
    {
        const unsigned char* p = buf.read_alloc(size(form));
        id = get_be32(p);
        time = form == LONG_FORM ? static_cast<time_type>(get_be32(p + ID_SIZE)) : 0;
    }

    std::string str() const { return "[" + std::to_string(id) + "," + std::to_string(time) + "]"; }

  private:
    static void put_be32(unsigned char* p, std::uint32_t v) noexcept
    {
        p[0] = static_cast<unsigned char>(v >> 24);
        p[1] = static_cast<unsigned char>(v >> 16);
        p[2] = static_cast<unsigned char>(v >> 8);
        p[3] = static_cast<unsigned char>(v);
    }
    static std::uint32_t get_be32(const unsigned char* p) noexcept
    {
        return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    }
};

// The sender's id generator: one per control channel (long form) and one per
// data-channel key (short form).
class PacketIDSend
{
  public:
    QUOR_SIMPLE_EXCEPTION(packet_id_wrap);

    // Once this many ids are used the data channel renegotiates, long before the
    // 32-bit id runs out.
    static constexpr PacketID::id_type WRAP_WARNING_ID = 0xFF000000u;

    explicit PacketIDSend(int form = PacketID::SHORT_FORM) noexcept { init(form); }

    void init(int form) noexcept
    {
        form_ = form;
        id_ = 0;
        time_ = 0;
    }

    // The next id to send; every id of one series carries the series' time stamp (the
    // time of its first id, or of its last wrap). A short-form id has nowhere to go
    // after 0xFFFFFFFF and raises packet_id_wrap.
    PacketID next(long now)
    {
        if (time_ == 0)
            time_ = now;
        if (++id_ == 0)
        {
            if (form_ != PacketID::LONG_FORM)
            {
                --id_; // stay exhausted: every later call raises too
                throw packet_id_wrap();
            }
            time_ = now;
            id_ = 1;
        }
        PacketID ret;
        ret.id = id_;
        ret.time = time_;
        return ret;
    }

    bool wrap_warning() const noexcept { return id_ >= WRAP_WARNING_ID; }

    int form() const noexcept { return form_; }
    PacketID::id_type last_id() const noexcept { return id_; }

  protected:
    PacketID::id_type id_ = 0;
    PacketID::time_type time_ = 0;
    int form_ = PacketID::SHORT_FORM;
};

// The replay window: 2^REPLAY_WINDOW_ORDER bytes of history (one bit per id) and
// backtracking that expires after EXPIRE_SECONDS without traffic.
template <unsigned int REPLAY_WINDOW_ORDER, unsigned int EXPIRE_SECONDS>
class PacketIDReceiveType
{
  public:
    QUOR_SIMPLE_EXCEPTION(packet_id_not_initialized);

    static constexpr unsigned int REPLAY_WINDOW_BYTES = 1u << REPLAY_WINDOW_ORDER;
    static constexpr unsigned int REPLAY_WINDOW_SIZE = REPLAY_WINDOW_BYTES * 8; // ids covered

    void init(int mode, int form, const char* name, int unit, const SessionStats::Ptr& stats)
    {
        initialized_ = true;
        id_high_ = 0;
        time_high_ = 0;
        id_floor_ = 0;
        head_ = 0;
        span_ = 0;
        expire_ = 0;
        std::memset(history_, 0, sizeof(history_));
        form_ = form;
        mode_ = mode;
        name_ = name ? name : "";
        unit_ = unit;
        stats_ = stats;
    }

    bool initialized() const noexcept { return initialized_; }

    // Parses the id at the front of buf in the window's form.
    PacketID read_next(Buffer& buf) const
    {
        if (!initialized_)
            throw packet_id_not_initialized();
        PacketID pid;
        pid.read(buf, form_);
        return pid;
    }

    // The form every user calls: a refusal is counted once in the statistics and
    // reported as false.
    bool test_add(const PacketID& pin, long now, bool commit)
    {
        const Error::Type err = do_test_add(pin, now, commit);
        if (err == Error::SUCCESS)
            return true;
        if (stats_)
            stats_->error(err);
        return false;
    }

    // Error::SUCCESS when pin is acceptable, else the reason. With commit an acceptable
    // id is recorded; without, only the expiry instant moves.
    Error::Type do_test_add(const PacketID& pin, long now, bool commit)
    {
        if (!initialized_)
            throw packet_id_not_initialized();

        // A pause of EXPIRE_SECONDS or more freezes everything seen so far: packets
        // delayed across it are refused even if their bit is still clear.
        if (now >= expire_)
            id_floor_ = id_high_;
        expire_ = now + static_cast<long>(EXPIRE_SECONDS);

        if (!pin.is_valid())
            return Error::PKTID_INVALID;

        if (pin.time != time_high_)
        {
            if (pin.time < time_high_)
                return Error::PKTID_TIME_BACKTRACK;
            if (!commit)
                return Error::SUCCESS;
            // A newer series starts the window over.
            head_ = 0;
            span_ = 0;
            id_high_ = 0;
            id_floor_ = 0;
            time_high_ = pin.time;
        }

        if (pin.id == id_high_ + 1)
        {
            if (commit)
            {
                head_ = ring(head_ - 1);
                set_bit(head_);
                if (span_ < REPLAY_WINDOW_SIZE)
                    ++span_;
                id_high_ = pin.id;
            }
            return Error::SUCCESS;
        }

        if (pin.id > id_high_)
        {
            if (commit)
            {
                const PacketID::id_type delta = pin.id - id_high_;
                if (delta >= REPLAY_WINDOW_SIZE)
                {
                    std::memset(history_, 0, sizeof(history_));
                    head_ = 0;
                    set_bit(0);
                    span_ = REPLAY_WINDOW_SIZE;
                }
                else
                {
                    head_ = ring(head_ - delta);
                    set_bit(head_);
                    span_ += delta;
                    if (span_ > REPLAY_WINDOW_SIZE)
                        span_ = REPLAY_WINDOW_SIZE;
                    clear_bits(ring(head_ + 1), delta - 1);
                }
                id_high_ = pin.id;
            }
            return Error::SUCCESS;
        }

        const PacketID::id_type delta = id_high_ - pin.id;
        if (delta >= span_)
            return Error::PKTID_BACKTRACK;
        if (pin.id <= id_floor_)
            return Error::PKTID_EXPIRE;
        const unsigned int pos = ring(head_ + delta);
        if (get_bit(pos))
            return Error::PKTID_REPLAY;
        if (commit)
            set_bit(pos);
        return Error::SUCCESS;
    }

    int form() const noexcept { return form_; }
    int mode() const noexcept { return mode_; }
    const std::string& name() const noexcept { return name_; }
    int unit() const noexcept { return unit_; }
    PacketID::id_type highest() const noexcept { return id_high_; }
    PacketID::id_type floor() const noexcept { return id_floor_; }
    unsigned int span() const noexcept { return span_; }

  private:
    static_assert(REPLAY_WINDOW_ORDER >= 3, "the history is cleared a 64-bit word at a time");
    static constexpr unsigned int WORD_BITS = 64;
    static constexpr unsigned int N_WORDS = REPLAY_WINDOW_SIZE / WORD_BITS;

    static constexpr unsigned int ring(unsigned int pos) noexcept { return pos & (REPLAY_WINDOW_SIZE - 1); }

    bool get_bit(unsigned int pos) const noexcept { return (history_[pos / WORD_BITS] >> (pos % WORD_BITS)) & 1u; }
    void set_bit(unsigned int pos) noexcept { history_[pos / WORD_BITS] |= std::uint64_t(1) << (pos % WORD_BITS); }

    // Clears n bits from pos onwards around the ring, whole words where it can, so a
    // long jump costs a few dozen stores rather than two thousand bit operations.
    void clear_bits(unsigned int pos, unsigned int n) noexcept
    {
        while (n > 0)
        {
            const unsigned int bit = pos % WORD_BITS;
            const unsigned int room = WORD_BITS - bit;
            const unsigned int take = n < room ? n : room;
            const std::uint64_t mask = take == WORD_BITS ? ~std::uint64_t(0) : ((std::uint64_t(1) << take) - 1) << bit;
            history_[pos / WORD_BITS] &= ~mask;
            pos = ring(pos + take);
            n -= take;
        }
    }

    bool initialized_ = false;
    PacketID::id_type id_high_ = 0;
    PacketID::time_type time_high_ = 0;
    PacketID::id_type id_floor_ = 0;
    unsigned int head_ = 0;
    unsigned int span_ = 0;
    long expire_ = 0;
    int form_ = PacketID::SHORT_FORM;
    int mode_ = 0;
    std::string name_;
    int unit_ = 0;
    SessionStats::Ptr stats_;
    std::uint64_t history_[N_WORDS] = {};
};

using PacketIDReceive = PacketIDReceiveType<8, 30>;

} // namespace quor
