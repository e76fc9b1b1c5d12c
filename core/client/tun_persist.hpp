// The record of a tunnel that may outlive one connection attempt. With persistence off
// each tunnel client makes its own record, so every attempt builds a tunnel and tears it
// down again. With persistence on one record serves the whole connection: an attempt
// whose pushed settings give the same capture text as the kept tunnel's reuses it, and
// the record's release tears it down. The descriptor belongs to the builder: the record
// only remembers its number and never closes it.
#pragma once

#include <string>

#include "core/client/tun_builder.hpp"
#include "core/client/tun_builder_capture.hpp"
#include "core/client/tun_prop.hpp"
#include "core/foundation/ip_addr.hpp"
#include "core/foundation/option_list.hpp"
#include "core/foundation/rc.hpp"

namespace quor {

// Holds the number of a descriptor that someone else owns.
class TunWrapTemplate
{
  public:
    int tun_fd() const noexcept { return tun_fd_; }

  protected:
    void set_tun_fd(int fd) noexcept { tun_fd_ = fd; }
    void forget_tun_fd() noexcept { tun_fd_ = -1; }

  private:
    int tun_fd_ = -1;
};

class TunPersistTemplate : public TunWrapTemplate, public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<TunPersistTemplate>;

    TunPersistTemplate(bool enable_persistence, TunBuilderBase* builder) noexcept
        : enable_persistence_(enable_persistence), builder_(builder)
    {}
    // The last reference tears the tunnel down.
    ~TunPersistTemplate() override;

    // Whether the kept tunnel can serve the settings that opt gives now. The answer is
    // remembered for persist_tun_state.
    bool use_persisted_tun(const IP::Addr& server_addr, const TunProp::Config& config, const OptionList& opt);

    // Takes note of a new tunnel; true when it is now kept for later attempts.
    bool persist_tun_state(int fd, const TunProp::State::Ptr& state);

    // Tears the tunnel down through the builder and forgets its settings.
    void close_local();

    // After a failed set-up the number names nothing worth keeping.
    void forget_descriptor() noexcept { forget_tun_fd(); }

    void set_disconnect() noexcept { disconnect_ = true; }

    const TunProp::State::Ptr& state() const noexcept { return state_; }
    // The capture text of the kept tunnel; empty when nothing is kept.
    const std::string& options() const noexcept { return options_; }

  private:
    bool enable_persistence_;
    TunBuilderBase* builder_;
    TunProp::State::Ptr state_;
    std::string options_;
    TunBuilderCapture::Ptr copt_;
    bool use_persisted_ = false;
    bool disconnect_ = false;
};

} // namespace quor
