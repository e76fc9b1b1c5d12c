// Process-wide set-up shared by every client object: the clock's base. Each client state
// holds one Init for its lifetime; the set-up lives while any Init does, and a later Init
// after the last one has gone takes a new base.
#pragma once

#include <memory>
#include <mutex>

namespace quor::InitProcess {

class Init
{
  public:
    class InitImpl;

    Init();
    ~Init();

    Init(const Init&) = delete;
    Init& operator=(const Init&) = delete;

  private:
    std::shared_ptr<InitImpl> impl_;

    static std::mutex the_instance_mutex;
    static std::weak_ptr<InitImpl> init_instance;
};

} // namespace quor::InitProcess
