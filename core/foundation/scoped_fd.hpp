// A file descriptor that is closed when its holder goes.
#pragma once

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace quor {

class ScopedFD
{
  public:
    ScopedFD() noexcept = default;
    explicit ScopedFD(int fd) noexcept : fd_(fd) {}
    ScopedFD(const ScopedFD&) = delete;
    ScopedFD& operator=(const ScopedFD&) = delete;

    virtual ~ScopedFD() { close_with_errno(); }

    int operator()() const noexcept { return fd_; }
    bool defined() const noexcept { return fd_ >= 0; }

    // Gives up ownership without closing.
    int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the current descriptor (if any) and takes fd.
    void reset(int fd = -1)
    {
        close_with_errno();
        fd_ = fd;
    }

    // Closes the descriptor and returns the error number of a failed close (0 on
    // success); post_close sees the same number. A holder without a descriptor returns
    // 0 and calls nothing.
    int close_with_errno()
    {
        if (fd_ < 0)
            return 0;
        const int error = ::close(fd_) == 0 ? 0 : errno;
        post_close(error);
        fd_ = -1;
        return error;
    }

  protected:
    virtual void post_close(int /*error*/) {}

  private:
    int fd_ = -1;
};

} // namespace quor
