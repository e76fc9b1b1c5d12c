// The client session's four timers: housekeeping of the engine, push requests, the
// inactivity check and the release of held INFO events. Every completion holds the
// session and first checks that it still applies: a completion that was already queued
// when its timer was cancelled arrives without an error code.
#include "core/client/client_proto.hpp"

#include "core/foundation/log.hpp"

namespace quor::ClientProto {

// Keeps one timer armed for the engine's next due time. It may be called often, since it returns
// early when the present arming is good enough.
void Session::set_housekeeping_timer()
{
    if (halt_)
        return;
    const Time target = next_housekeeping();
    HousekeepingSchedule& hs = housekeeping_schedule_;
    // An undefined time means that nothing is armed, so the window test is skipped.
    if (hs.scheduled.defined())
    {
        // With 1000 armed and window_before 50, a target of 960 keeps the timer and 940 re-arms
        // it. Each subtraction follows its comparison, so it cannot go below zero. If either time
        // is infinite, only equality counts.
        const Time::type s = hs.scheduled.raw();
        const Time::type t = target.raw();
        // Close enough to what is armed: re-arming for every packet would cost more than
        // a timer that fires a little early or late.
        if (t == s || (!target.is_infinite() && !hs.scheduled.is_infinite()
                       && ((t < s && s - t <= hs.window_before) || (t > s && t - s <= hs.window_after))))
            return;
    }
    // A completion already queued when the timer is cancelled or re-armed arrives
    // without an error; the generation tells it that its arming is gone.
    ++housekeeping_generation_;
    if (target.is_infinite())
    {
        housekeeping_timer_.cancel();
        hs.scheduled = Time();
        return;
    }
    // A target already past becomes the current time, so the timer fires at once.
    const Time at = target > *now ? target : *now;
    // An undefined value would read as "nothing armed", so Time(1) records the arming instead.
    hs.scheduled = at.defined() ? at : Time(1);
    housekeeping_timer_.expires_at(Clock::to_time_point(at));
    Ptr self(this);
    const std::uint64_t generation = housekeeping_generation_;
    housekeeping_timer_.async_wait(
        [self, generation](const asio::error_code& e) { self->housekeeping_callback(generation, e); });
}

void Session::housekeeping_callback(std::uint64_t generation, const asio::error_code& e)
{
    if (e || halt_ || generation != housekeeping_generation_)
        return;
    try
    {
        refresh_time();
        // The arming is spent. Left in place, it could lie within the window of the next target,
        // and set_housekeeping_timer would return without arming anything.
        housekeeping_schedule_.scheduled = Time();
        housekeeping();
        // Housekeeping itself may have invalidated the session; it then ends here and the timer is
        // not armed again.
        if (invalidated())
        {
            QUOR_LOG("Session invalidated: " << Error::name(invalidation_reason()));
            if (notify_callback_)
            {
                stop(true);
                return;
            }
            stop(false);
            throw session_invalidated();
        }
        set_housekeeping_timer();
    }
    catch (const session_invalidated&)
    {
        // Caught ahead of std::exception so that the intended end leaves through the event loop
        // instead of going to process_exception.
        throw;
    }
    catch (const std::exception& ex)
    {
        process_exception(ex, "housekeeping_callback");
    }
}

void Session::schedule_push_request_callback(Time::Duration dur)
{
    if (received_options_.partial())
        return;
    push_request_timer_.expires_at(Clock::to_time_point(*now + dur));
    Ptr self(this);
    // dur travels with the completion, which works out the following interval from it.
    push_request_timer_.async_wait([self, dur](const asio::error_code& e) { self->send_push_request_callback(dur, e); });
}

void Session::send_push_request_callback(Time::Duration dur, const asio::error_code& e)
{
    if (e || halt_ || received_options_.partial())
        return;
    try
    {
        refresh_time();
        // Retries repeat the request but not the GetConfig event.
        if (!sent_push_request_)
        {
            report(new ClientEvent::GetConfig());
            sent_push_request_ = true;
        }
        QUOR_LOG("Sending PUSH_REQUEST to server...");
        send_control_message_and_flush("PUSH_REQUEST");
        // Sending may have stopped the session, and a stopped session must not arm another
        // request.
        if (halt_)
            return;
        Time::Duration next;
        if (auth_pending_)
            next = Time::Duration::binary_ms(PUSH_REQUEST_AUTH_PENDING);
        else if (dur.is_infinite())
            next = Time::Duration::binary_ms(PUSH_REQUEST_MAX);
        else
        {
            // The wait grows by one step per request up to the maximum: d, d + STEP, d + 2 * STEP
            // and so on. Pending authentication uses its fixed interval instead, and an infinite
            // dur goes straight to the maximum.
            next = dur + Time::Duration::binary_ms(PUSH_REQUEST_STEP);
            if (next > Time::Duration::binary_ms(PUSH_REQUEST_MAX))
                next = Time::Duration::binary_ms(PUSH_REQUEST_MAX);
        }
        schedule_push_request_callback(next);
    }
    catch (const std::exception& ex)
    {
        process_exception(ex, "send_push_request_callback");
    }
}

void Session::schedule_inactive_timer()
{
    // Counts from the cached *now, so inactive_callback refreshes the time before it comes here.
    inactive_timer_.expires_at(Clock::to_time_point(*now + inactive_duration_));
    Ptr self(this);
    inactive_timer_.async_wait([self](const asio::error_code& e) { self->inactive_callback(e); });
}

void Session::inactive_callback(const asio::error_code& e)
{
    if (e || halt_)
        return;
    try
    {
        refresh_time();
        std::int64_t sample = 0;
        // Without statistics the sample stays 0 and no traffic is seen.
        if (cli_stats_)
            sample = static_cast<std::int64_t>(cli_stats_->get_stat(SessionStats::TUN_BYTES_IN)
                                               + cli_stats_->get_stat(SessionStats::TUN_BYTES_OUT));
        const std::int64_t delta = sample - inactive_last_sample_;
        // Traffic in both directions since the last passed check must exceed the limit. With
        // inactive_bytes_ 1000 and a last sample of 5000, 6001 continues and 6000 ends the
        // session.
        if (delta > static_cast<std::int64_t>(inactive_bytes_))
        {
            inactive_last_sample_ = sample;
            schedule_inactive_timer();
            return;
        }
        fatal_ = Error::INACTIVE_TIMEOUT;
        // Must precede stop(), while the session can still send.
        send_explicit_exit_notify_if_running();
        if (notify_callback_)
        {
            QUOR_LOG("inactive timer expired");
            stop(true);
            return;
        }
        stop(false);
        throw inactive_timer_expired();
    }
    catch (const inactive_timer_expired&)
    {
        throw;
    }
    catch (const std::exception& ex)
    {
        process_exception(ex, "inactive_callback");
    }
}

void Session::schedule_info_hold_callback()
{
    info_hold_timer_.expires_at(Clock::to_time_point(*now + Time::Duration::binary_ms(INFO_HOLD)));
    Ptr self(this);
    info_hold_timer_.async_wait([self](const asio::error_code& e) { self->info_hold_callback(e); });
}

void Session::info_hold_callback(const asio::error_code& e)
{
    if (e || halt_)
        return;
    refresh_time();
    if (info_hold_)
    {
        // Emptied before reporting, so an INFO that arrives from now on is reported directly and
        // not queued where nothing would release it.
        std::unique_ptr<std::vector<ClientEvent::Base::Ptr>> held = std::move(info_hold_);
        for (ClientEvent::Base::Ptr& ev : *held)
            report(std::move(ev));
        if (info_hold_dropped_ != 0)
            QUOR_LOG("INFO messages dropped while held: " << info_hold_dropped_);
    }
}

} // namespace quor::ClientProto
