// Our stand-in for ending the process with exit(3). A provider ends its process when the
// system stops it; here that end is a hook: the stand-in host installs a handler that
// leaves its main loop (so that the program ends in order), and tests install a
// recorder. Nothing here calls the C library's exit.
#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace platform {

using ExitHandler = std::function<void(int status)>;

// Hands the status to the installed handler. With none installed the main queue's loop is
// told to return with the status (dispatch_main_quit).
void exit(int status);

// Installs a handler; returns the one it replaces (empty for the default).
ExitHandler setExitHandler(ExitHandler handler);

// Records the statuses given to exit() while it lives (the previous handler comes back on
// destruction).
class ExitCapture
{
  public:
    ExitCapture();
    ~ExitCapture();
    ExitCapture(const ExitCapture&) = delete;
    ExitCapture& operator=(const ExitCapture&) = delete;

    std::vector<int> statuses() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
    ExitHandler previous_;
};

} // namespace platform
