// A stop scope whose function runs on the connection's event loop: the stop relay only
// posts it, so a stop requested on any thread never touches the connection's objects
// from that thread.
#pragma once

#include <functional>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "core/foundation/stop.hpp"

namespace quor {

class AsioStopScope : public Stop::Scope
{
  public:
    AsioStopScope(asio::io_context& io_context, Stop* stop, std::function<void()> method)
        : Stop::Scope(stop, post_method(io_context, std::move(method)))
    {}

    // A function that posts method to io_context each time it is called.
    static std::function<void()> post_method(asio::io_context& io_context, std::function<void()> method)
    {
        return [&io_context, method = std::move(method)]() { asio::post(io_context, method); };
    }
};

} // namespace quor
