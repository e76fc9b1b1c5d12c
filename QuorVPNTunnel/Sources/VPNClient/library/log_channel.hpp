// The client API's end of the core's per-thread log channel. The core writes every line
// through the receiver slot of the thread that runs it (core/foundation/log.hpp); the
// application receives LogInfo records. LogChannel joins the two for the lifetime of a
// scope, typically the whole connect run: lines written on that thread reach the
// application, lines of any other thread find no receiver and are dropped.
#pragma once

#include <string>

#include "core/foundation/log.hpp"
#include "QuorVPNTunnel/Sources/VPNClient/library/vpncli_records.hpp"

namespace quor::ClientAPI {

class LogReceiver
{
  public:
    virtual ~LogReceiver() = default;
    virtual void log(const LogInfo& info) = 0;
};

class LogChannel : private quor::LogReceiver
{
  public:
    // Installs the receiver into the calling thread's slot; the destructor gives the slot
    // back to whatever held it before. Must be destroyed on the thread that made it.
    explicit LogChannel(ClientAPI::LogReceiver* receiver) noexcept : receiver_(receiver), context_(this) {}

    LogChannel(const LogChannel&) = delete;
    LogChannel& operator=(const LogChannel&) = delete;

  private:
    void log(const std::string& line) override
    {
        if (receiver_)
            receiver_->log(LogInfo(line));
    }

    ClientAPI::LogReceiver* receiver_;
    Log::Context context_;
};

} // namespace quor::ClientAPI
