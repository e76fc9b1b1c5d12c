// Whole-file reads.
#include "core/foundation/file.hpp"

#include <filesystem>
#include <fstream>
#include <string_view>

#include "core/foundation/unicode.hpp"

namespace quor {

namespace {
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
}

// The size is measured and checked against the limit before the buffer is allocated, so an
// oversized file costs no memory.
BufferPtr read_binary(const std::string& file_name, std::uint64_t max_size, unsigned int buffer_flags)
{
    // A directory opens as a stream here but seeks to a nonsense size.
    std::error_code ec;
    std::ifstream in(file_name, std::ios::in | std::ios::binary);
    // Passing ec keeps is_directory from throwing its own exception type; a failed query counts as
    // "not a directory".
    if (!in || std::filesystem::is_directory(file_name, ec))
        throw open_file_error("cannot open for read: " + file_name);

    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    // A stream that cannot tell its size (a pipe) cannot be read whole.
    if (!in || end < 0)
        throw open_file_error("cannot read: " + file_name);
    const auto size = static_cast<std::uint64_t>(end);
    // The limit is inclusive: with max_size 100, 100 bytes pass and 101 throw.
    if (max_size && size > max_size)
        throw file_too_large("file too large [" + std::to_string(size) + "/" + std::to_string(max_size)
                             + "]: " + file_name);
    // Measuring left the position at the end, where a read would get nothing.
    in.seekg(0, std::ios::beg);

    BufferPtr buf(
        new BufferAllocated(static_cast<std::size_t>(size), buffer_flags | BufferAllocated::SIZE_IS_CAPACITY));
    in.read(reinterpret_cast<char*>(buf->data()), static_cast<std::streamsize>(size));
    // Catches a file that shrank after it was measured; an empty file passes as 0 == 0.
    if (static_cast<std::uint64_t>(in.gcount()) != size)
        throw open_file_error("read length inconsistency: " + file_name);
    if (!in)
        throw open_file_error("cannot read: " + file_name);
    return buf;
}

std::string read_text_utf8(const std::string& file_name, std::uint64_t max_size)
{
    const BufferPtr buf = read_binary(file_name, max_size, 0);
    std::string_view text(reinterpret_cast<const char*>(buf->c_data()), buf->size());
    // NUL is legal UTF-8, so it needs its own test.
    if (text.find('\0') != std::string_view::npos)
        throw file_is_binary("file is binary: " + file_name);
    // Only the view moves; a file holding just the mark yields an empty string.
    if (text.size() >= UTF8_BOM.size() && text.substr(0, UTF8_BOM.size()) == UTF8_BOM)
        text.remove_prefix(UTF8_BOM.size());
    if (!Unicode::is_valid_utf8(text))
        throw file_not_utf8("file is not UTF8: " + file_name);
    // The view points into buf, which this function releases on return, so the text is copied out.
    return std::string(text);
}

} // namespace quor
