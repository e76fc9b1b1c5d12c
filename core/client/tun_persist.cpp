// The tunnel persistence record.
#include "core/client/tun_persist.hpp"

#include <exception>

#include "core/foundation/log.hpp"

namespace quor {

TunPersistTemplate::~TunPersistTemplate()
{
    try
    {
        close_local();
    }
    catch (const std::exception& e)
    {
        // A builder's failure must not escape a release, which may run inside a stop.
        QUOR_LOG("TunPersist: teardown failed: " << e.what());
    }
    copt_.reset();
    forget_tun_fd();
}

bool TunPersistTemplate::use_persisted_tun(const IP::Addr& server_addr, const TunProp::Config& config,
                                           const OptionList& opt)
{
    if (enable_persistence_)
    {
        copt_.reset(new TunBuilderCapture());
        try
        {
            TunProp::configure_builder(copt_.get(), nullptr, nullptr, server_addr, config, opt, nullptr, true);
        }
        catch (const std::exception&)
        {
            // The real configuration raises the same error where it can be reported.
            copt_.reset();
        }
    }

    use_persisted_ = tun_fd() >= 0 && copt_ && !options_.empty() && options_ == copt_->to_string()
                     && (!builder_ || builder_->tun_builder_persist());
    return use_persisted_;
}

bool TunPersistTemplate::persist_tun_state(int fd, const TunProp::State::Ptr& state)
{
    if (!enable_persistence_ || !use_persisted_)
        set_tun_fd(fd);
    if (enable_persistence_ && copt_ && !use_persisted_)
    {
        state_ = state;
        options_ = copt_->to_string();
        return true;
    }
    return false;
}

void TunPersistTemplate::close_local()
{
    if (builder_)
        builder_->tun_builder_teardown(disconnect_);
    state_.reset();
    options_.clear();
}

} // namespace quor
