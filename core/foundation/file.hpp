// Reading whole files (profiles, inline file references, credentials) with a size
// limit, as bytes or as UTF-8 text.
#pragma once

#include <cstdint>
#include <string>

#include "core/foundation/buffer.hpp"
#include "core/foundation/exception.hpp"

namespace quor {

// These carry the message given to them unchanged; it names the file.
class file_exception : public Exception
{
  public:
    using Exception::Exception;
};

class open_file_error : public file_exception
{
  public:
    using file_exception::file_exception;
};

class file_too_large : public file_exception
{
  public:
    using file_exception::file_exception;
};

class file_is_binary : public file_exception
{
  public:
    using file_exception::file_exception;
};

class file_not_utf8 : public file_exception
{
  public:
    using file_exception::file_exception;
};

// The whole file in one buffer (buffer_flags plus SIZE_IS_CAPACITY); max_size 0 means no
// limit.
BufferPtr read_binary(const std::string& file_name, std::uint64_t max_size = 0, unsigned int buffer_flags = 0);

// The whole file as UTF-8 text without a leading byte-order mark.
std::string read_text_utf8(const std::string& file_name, std::uint64_t max_size = 0);

} // namespace quor
