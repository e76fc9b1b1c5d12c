// The core's exception families. Outside the data path every failure is an exception
// whose text the caller turns into a status; the three forms keep texts predictable:
//   named    - "class_name: detail"          (QUOR_EXCEPTION)
//   simple   - "class_name"                  (QUOR_SIMPLE_EXCEPTION)
//   message  - the text given, unchanged     (Exception itself, file exceptions)
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "core/foundation/error.hpp"

namespace quor {

class Exception : public std::exception
{
  public:
    Exception() = default;
    explicit Exception(std::string message) noexcept : message_(std::move(message)) {}

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

    // Re-brands an exception that passes through a layer: "label: message".
    void add_label(const std::string& label) { message_ = label + ": " + message_; }

    // Removes a leading "label: " and leaves the message alone otherwise.
    void remove_label(const std::string& label)
    {
        const std::string prefix = label + ": ";
        if (message_.compare(0, prefix.size(), prefix) == 0)
            message_.erase(0, prefix.size());
    }

  private:
    std::string message_;
};

// An error code with a fatal flag packed into one word: the low 31 bits hold an
// Error::Type, bit 31 says fatal; 0 means no code.
class ExceptionCode : public std::exception
{
  public:
    static constexpr std::uint32_t FATAL_FLAG = 0x80000000u;

    ExceptionCode() noexcept = default;
    explicit ExceptionCode(Error::Type code, bool fatal = false) noexcept { set_code(code, fatal); }

    Error::Type code() const noexcept { return Error::Type(code_ & ~FATAL_FLAG); }
    bool fatal() const noexcept { return (code_ & FATAL_FLAG) != 0; }
    bool code_defined() const noexcept { return code_ != 0; }

    void set_code(Error::Type code, bool fatal) noexcept
    {
        code_ = (std::uint32_t(code) & ~FATAL_FLAG) | (fatal ? FATAL_FLAG : 0);
    }

    const char* what() const noexcept override { return "ExceptionCode"; }

  private:
    std::uint32_t code_ = 0;
};

// The form in which a session ends with a known code.
class ErrorCode : public ExceptionCode
{
  public:
    ErrorCode(Error::Type code, bool fatal, std::string message)
        : ExceptionCode(code, fatal), message_(std::move(message))
    {}
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

} // namespace quor

// Named exception: its text is "C: " + detail.
#define QUOR_EXCEPTION(C)                                                                                              \
    class C : public ::quor::Exception                                                                                 \
    {                                                                                                                  \
      public:                                                                                                          \
        C() : ::quor::Exception(#C) {}                                                                                 \
        explicit C(const std::string& detail) : ::quor::Exception(#C ": " + detail) {}                                 \
    }

// Simple exception: no fields, its text is its bare name.
#define QUOR_SIMPLE_EXCEPTION(C)                                                                                       \
    class C : public std::exception                                                                                    \
    {                                                                                                                  \
      public:                                                                                                          \
        const char* what() const noexcept override { return #C; }                                                      \
    }
