// Process-wide set-up. The Base64 coders are constants (see base64.hpp) and need no
// set-up, so they stay usable before the first Init and after the last.
#include "core/foundation/init_process.hpp"

#include "core/foundation/time.hpp"

namespace quor::InitProcess {

class Init::InitImpl
{
  public:
    InitImpl() { Time::reset_base(); }
};

// Both are constant-initialised, so an Init made during another object's static
// initialisation finds them ready.
constinit std::mutex Init::the_instance_mutex;
constinit std::weak_ptr<Init::InitImpl> Init::init_instance;

Init::Init()
{
    std::lock_guard lock(the_instance_mutex);
    impl_ = init_instance.lock();
    if (!impl_)
    {
        impl_ = std::make_shared<InitImpl>();
        init_instance = impl_;
    }
}

Init::~Init()
{
    std::lock_guard lock(the_instance_mutex);
    impl_.reset();
}

} // namespace quor::InitProcess
