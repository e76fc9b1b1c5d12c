// The per-event-loop gate of the lookup threads.
#include "core/transport/async_resolve.hpp"

#include <asio/execution_context.hpp>

namespace quor {

namespace {

// Owned by the event loop: asio shuts its services down when the loop is destroyed,
// which is when the gate must close.
class ResolveGateService : public asio::execution_context::service
{
  public:
    static inline asio::execution_context::id id;

    explicit ResolveGateService(asio::execution_context& context)
        : asio::execution_context::service(context),
          gate(std::make_shared<ResolveGate>(static_cast<asio::io_context&>(context)))
    {}

    void shutdown() override { gate->close(); }

    ResolveGate::Ptr gate;
};

} // namespace

ResolveGate::Ptr ResolveGate::of(asio::io_context& io_context)
{
    return asio::use_service<ResolveGateService>(io_context).gate;
}

} // namespace quor
