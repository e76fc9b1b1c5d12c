// A window of consecutive message ids of the reliable control channel: the messages of
// ids [first_id, first_id + span) in a double-ended queue, the oldest at the front.
// Both directions use it: the sender keeps what the peer has not acknowledged, the
// receiver what it cannot deliver in order yet.
#pragma once

#include <cstdint>
#include <deque>

#include "core/foundation/exception.hpp"

namespace quor {

// M needs erased() and erase(); a default-constructed M is an empty slot.
template <typename M, typename id_t = std::uint32_t>
class MessageWindow
{
  public:
    QUOR_SIMPLE_EXCEPTION(message_window_ref_by_id);

    MessageWindow() = default;
    MessageWindow(id_t first_id, id_t span) { init(first_id, span); }

    void init(id_t first_id, id_t span)
    {
        first_id_ = first_id;
        span_ = span;
        messages_.clear();
    }

    // The slot of id, adding empty slots at the end as needed. Only ids inside the
    // window have a slot: the queue can never grow past span.
    M& ref_by_id(id_t id)
    {
        if (!in_window(id))
            throw message_window_ref_by_id();
        const std::size_t index = id - first_id_;
        while (messages_.size() <= index)
            messages_.emplace_back();
        return messages_[index];
    }

    // The slot of id when it already exists, else null; adds nothing.
    M* find(id_t id) noexcept
    {
        if (!in_window(id))
            return nullptr;
        const std::size_t index = id - first_id_;
        return index < messages_.size() ? &messages_[index] : nullptr;
    }

    bool in_window(id_t id) const noexcept { return id >= first_id_ && id - first_id_ < span_; }
    bool pre_window(id_t id) const noexcept { return id < first_id_; }

    // The oldest slot exists and holds a message that is not erased.
    bool head_present() const noexcept { return !messages_.empty() && !messages_.front().erased(); }
    M& head() { return messages_.front(); }

    // Drops the oldest slot and moves the window on by one id.
    void rm_head()
    {
        if (!messages_.empty())
            messages_.pop_front();
        ++first_id_;
    }

    // Drops erased slots at the front: acknowledged messages leave the send window only
    // once everything before them has been acknowledged too.
    void drop_erased_head()
    {
        while (!messages_.empty() && messages_.front().erased())
            rm_head();
    }

    id_t first_id() const noexcept { return first_id_; }
    id_t span() const noexcept { return span_; }
    std::size_t size() const noexcept { return messages_.size(); }

    auto begin() noexcept { return messages_.begin(); }
    auto end() noexcept { return messages_.end(); }
    auto begin() const noexcept { return messages_.begin(); }
    auto end() const noexcept { return messages_.end(); }

  private:
    id_t first_id_ = 0;
    id_t span_ = 0;
    std::deque<M> messages_;
};

} // namespace quor
