// Pushed-option filtering and accumulation.

#include "core/foundation/pushed_options.hpp"

#include <array>

#include "core/foundation/log.hpp"

namespace quor {

bool PushedOptionsFilter::is_route_option(std::string_view directive)
{
    // Names match exactly, case included. The array size must follow the list, as a spare slot
    // would be an empty view that matches an empty directive.
    static constexpr std::array<std::string_view, 16> routing = {
        "block-ipv6",   "client-nat",  "dhcp-option",  "dhcp-renew",   "dhcp-pre-release", "dhcp-release",
        "ip-win32",     "route",       "route-ipv6",   "route-metric", "redirect-gateway", "redirect-private",
        "register-dns", "route-delay", "route-method", "tap-sleep"};
    for (const auto r : routing)
        if (r == directive)
            return true;
    return false;
}

bool PushedOptionsFilter::filter(const Option& opt)
{
    // True keeps the option. The empty test has to run before ref(0) is read.
    if (!route_nopull_ || opt.empty() || !is_route_option(opt.ref(0)))
        return true;
    if (LogReceiver* receiver = Log::global_log)
        receiver->log("Ignored due to route-nopull: " + opt.render(Option::RENDER_TRUNCATE | Option::RENDER_BRACKETS)
                      + "\n");
    return false;
}

OptionListContinuation::OptionListContinuation(const PushOptionsBase::Ptr& push_base) : push_base_(push_base)
{
    // Added here with no filter, so these options come first and route-nopull cannot drop them.
    if (push_base_)
        OptionList::extend(push_base_->multi_options, nullptr);
}

void OptionListContinuation::add(const OptionList& other, OptionList::FilterBase* filt)
{
    if (complete_)
        throw olc_complete();
    partial_ = true;
    extend(other, filt);
    // Only the value "2" keeps the list open; a missing directive or another value makes this part
    // the last.
    const Option* cont = other.get_ptr("push-continuation");
    if (cont && cont->size() >= 2 && cont->ref(1) == "2")
        return; // more parts follow
    if (push_base_)
    {
        // Merge options wait for the last part, since an earlier one cannot show what is still to
        // be pushed. The second update_map covers what they add.
        update_map();
        extend_nonexistent(push_base_->merge_options);
    }
    update_map();
    complete_ = true;
}

} // namespace quor
