// What the client does with the option lists a server pushes: the filter that drops
// routing options under "route-nopull", and the accumulator that joins push messages
// marked as continued and adds the client's own options at the end.
#pragma once

#include <exception>

#include "core/foundation/option_list.hpp"

namespace quor {

class PushedOptionsFilter : public OptionList::FilterBase
{
  public:
    using Ptr = RCPtr<PushedOptionsFilter>;

    explicit PushedOptionsFilter(bool route_nopull) : route_nopull_(route_nopull) {}

    bool filter(const Option& opt) override;

    // Whether route-nopull drops this directive.
    static bool is_route_option(std::string_view directive);

  private:
    bool route_nopull_;
};

// Options from the client's own profile that shape the pushed list.
class PushOptionsBase : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<PushOptionsBase>;

    OptionList multi_options; // several instances make sense; they precede pushed ones
    OptionList merge_options; // one instance makes sense; added when nothing was pushed
};

class OptionListContinuation : public OptionList
{
  public:
    QUOR_SIMPLE_EXCEPTION(olc_complete);

    explicit OptionListContinuation(const PushOptionsBase::Ptr& push_base = PushOptionsBase::Ptr());

    // Adds one pushed list. The list must have been indexed (parse_from_csv_static).
    void add(const OptionList& other, OptionList::FilterBase* filt);

    bool partial() const { return partial_; }
    bool complete() const { return complete_; }

  private:
    bool partial_ = false;
    bool complete_ = false;
    PushOptionsBase::Ptr push_base_;
};

} // namespace quor
