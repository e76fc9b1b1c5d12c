// Profile merging: file references become inline blocks.

#include "core/foundation/profile_merge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "core/foundation/file.hpp"
#include "core/foundation/option_list.hpp"
#include "core/foundation/string.hpp"

namespace quor {

namespace {

// Backslash counts as a separator as well as slash, so a reference written "keys\ca.crt" splits
// the same way as "keys/ca.crt".
bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

std::size_t last_separator(std::string_view p)
{
    return p.find_last_of("/\\");
}

// A path that ends in a separator gives an empty name, which expand_profile reports as a missing
// filename.
std::string basename_of(std::string_view p)
{
    const std::size_t i = last_separator(p);
    return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

// A bare file name gives an empty directory, which path::join treats as no prefix at all; a file
// directly under the root keeps "/" instead of being cut to nothing.
std::string dirname_of(std::string_view p)
{
    const std::size_t i = last_separator(p);
    if (i == std::string_view::npos)
        return {};
    if (i == 0)
        return "/";
    return std::string(p.substr(0, i));
}

// The result has no dot: "client.ovpn" gives "ovpn". A name without a dot, or ending in one, has
// no extension.
std::string extension_of(std::string_view name)
{
    const std::size_t i = name.rfind('.');
    if (i == std::string_view::npos || i + 1 == name.size())
        return {};
    return std::string(name.substr(i + 1));
}

bool equal_ignore_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (string::to_lower(a[i]) != string::to_lower(b[i]))
            return false;
    return true;
}

// A reference stays inside the profile's directory when it is relative and never climbs
// above it ("a/../b" stays, "../b" and "/etc/b" leave).
bool stays_inside(std::string_view ref)
{
    if (ref.empty() || is_separator(ref.front()))
        return false;
    // The depth is tested at every part, not just at the end: "a/../../b" runs 1, 0, -1 and is
    // refused at the second "..", although a later part would bring it back up. Empty parts and
    // "." leave the depth alone.
    long depth = 0;
    std::size_t start = 0;
    // The bound includes ref.size() so that the part after a trailing separator is taken as an
    // empty one; start then becomes size + 1 and ends the loop.
    while (start <= ref.size())
    {
        std::size_t end = ref.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = ref.size();
        const std::string_view part = ref.substr(start, end - start);
        if (part == "..")
        {
            if (--depth < 0)
                return false;
        }
        else if (!part.empty() && part != ".")
        {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

// Reading a FIFO or a device would block or never end: only regular files are read.
// (A file that fails to open is left to read_text_utf8, which reports it.)
void require_regular_file(const std::string& file_name)
{
    // O_NONBLOCK lets the open of a FIFO without a writer return at once instead of hanging, and
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal. The type is then
    // taken from the open descriptor, which is closed before the throw so that it does not leak.
    const int fd = ::open(file_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return;
    struct stat st
    {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular)
        throw open_file_error("not a regular file: " + file_name);
}

std::string read_profile_file(const std::string& file_name, std::uint64_t max_size)
{
    require_regular_file(file_name);
    return read_text_utf8(file_name, max_size);
}

// The minimum of three characters rules out "<>", so a block name is never empty.
bool is_open_tag(const std::string& s)
{
    return s.size() >= 3 && s.front() == '<' && s[1] != '/' && s.back() == '>';
}

// The 3 covers "</" and ">": for the name "ca" only the five characters "</ca>" match. The length
// test comes first and keeps the later substr calls in range.
bool is_close_tag(std::string_view line, std::string_view name)
{
    return line.size() == name.size() + 3 && line.substr(0, 2) == "</" && line.back() == '>'
           && line.substr(2, name.size()) == name;
}

} // namespace

namespace path {
// A name that starts with a separator is taken as absolute and replaces dir altogether.
std::string join(const std::string& dir, const std::string& name)
{
    if (dir.empty() || (!name.empty() && is_separator(name.front())))
        return name;
    std::string out = dir;
    if (out.back() != '/')
        out += '/';
    out += name;
    return out;
}
} // namespace path

const char* ProfileMerge::status_string(int status)
{
    switch (status)
    {
    case MERGE_UNDEFINED: return "MERGE_UNDEFINED";
    case MERGE_SUCCESS: return "MERGE_SUCCESS";
    case MERGE_EXCEPTION: return "MERGE_EXCEPTION";
    case MERGE_OVPN_EXT_FAIL: return "MERGE_OVPN_EXT_FAIL";
    case MERGE_OVPN_FILE_FAIL: return "MERGE_OVPN_FILE_FAIL";
    case MERGE_REF_FAIL: return "MERGE_REF_FAIL";
    case MERGE_MULTIPLE_REF_FAIL: return "MERGE_MULTIPLE_REF_FAIL";
    default: return "MERGE_?";
    }
}

// Flags are only ORed in, so the caller must start them at 0. They tell expand_profile where the
// line departs from the plain "directive file" form: a key direction may follow the file, or the
// file is the fourth word.
bool ProfileMerge::is_fileref_directive(std::string_view d, unsigned int& flags)
{
    static constexpr std::string_view plain[] = {"auth-user-pass", "ca",  "cert",           "crl-verify", "dh",
                                                 "extra-certs",    "key", "relay-extra-ca", "static-key", "tls-crypt",
                                                 "tls-crypt-v2"};
    for (const auto p : plain)
        if (p == d)
            return true;
    if (d == "tls-auth" || d == "relay-tls-auth")
    {
        flags |= F_MAY_INCLUDE_KEY_DIRECTION;
        return true;
    }
    if (d == "http-proxy")
    {
        flags |= F_HTTP_PROXY;
        return true;
    }
    return false;
}

// Names past the cap are dropped without notice; the merge itself goes on.
void ProfileMerge::add_failed_ref(const std::string& name)
{
    if (failed_refs_.size() < MAX_RECORDED_REFS)
        failed_refs_.push_back(name);
}

// A std::exception raised in the body does not reach the caller but ends up in status_ and
// error_text_, so callers must look at the status. The inner try gives failures to read the
// profile itself their own status, apart from errors raised during expansion.
ProfileMerge::ProfileMerge(const std::string& profile_path, const std::string& profile_ext,
                           const std::string& profile_dir_override, Follow follow, std::size_t max_line_length,
                           std::uint64_t max_size)
{
    try
    {
        const std::string profile_dir = profile_dir_override.empty() ? dirname_of(profile_path) : profile_dir_override;
        basename_ = basename_of(profile_path);

        // The extension is tested before the file is opened, and without regard to case, so
        // "Client.OVPN" passes for "ovpn". An empty profile_ext turns the test off.
        if (!profile_ext.empty() && !equal_ignore_case(extension_of(basename_), profile_ext))
        {
            status_ = MERGE_OVPN_EXT_FAIL;
            error_text_ = "ERR_PROFILE_NO_OVPN_EXTENSION: " + basename_;
            return;
        }

        std::string text;
        try
        {
            text = read_profile_file(profile_path, max_size);
        }
        catch (const file_is_binary& e)
        {
            status_ = MERGE_OVPN_FILE_FAIL;
            error_text_ = std::string("ERR_PROFILE_FILE_IS_BINARY: ") + e.what();
            return;
        }
        catch (const file_too_large& e)
        {
            status_ = MERGE_OVPN_FILE_FAIL;
            error_text_ = std::string("ERR_PROFILE_FILE_TOO_LARGE: ") + e.what();
            return;
        }
        catch (const std::exception& e)
        {
            status_ = MERGE_OVPN_FILE_FAIL;
            error_text_ = std::string("ERR_PROFILE_GENERIC: ") + e.what();
            return;
        }

        // The profile's own size starts the running total, so the profile and everything merged
        // into it share max_size.
        expand_profile(text, profile_dir, follow, max_line_length, max_size, text.size());
    }
    catch (const std::exception& e)
    {
        status_ = MERGE_EXCEPTION;
        error_text_ = std::string("ERR_PROFILE_GENERIC: ") + e.what();
    }
}

// The text is already in memory, so there is no extension test and no file read for the profile
// itself; reference_dir takes the place of the profile's directory when references are resolved.
ProfileMergeFromString::ProfileMergeFromString(const std::string& profile_content, const std::string& reference_dir,
                                               Follow follow, std::size_t max_line_length, std::uint64_t max_size)
{
    try
    {
        expand_profile(profile_content, reference_dir, follow, max_line_length, max_size, profile_content.size());
    }
    catch (const std::exception& e)
    {
        status_ = MERGE_EXCEPTION;
        error_text_ = std::string("ERR_PROFILE_GENERIC: ") + e.what();
    }
}

// Copies the profile line by line into profile_content_, putting blocks in place of file
// references. A bad reference sets a failure status and the loop goes on, so one run can collect
// several; an overlong line, an exceeded size or a forbidden reference returns at once, leaving
// the output built so far.
void ProfileMerge::expand_profile(const std::string& text, const std::string& profile_dir, Follow follow,
                                  std::size_t max_line_length, std::uint64_t max_size, std::uint64_t total_size)
{
    if (total_size > max_size)
    {
        status_ = MERGE_EXCEPTION;
        error_text_ = "ERR_PROFILE_FILE_TOO_LARGE: file too large";
        return;
    }
    // Success is set once, before the loop; a later good reference therefore does not wipe out an
    // earlier failure.
    status_ = MERGE_SUCCESS;
    const bool full_path = follow == FULL_PATH_REFERENCES || follow == FULL_PATH_REFERENCES_ANYWHERE;

    SplitLinesType in(text, max_line_length);
    bool in_block = false;
    std::string block_name;
    while (in(true))
    {
        if (in.line_overflow())
        {
            status_ = MERGE_EXCEPTION;
            error_text_ = "ERR_PROFILE_LINE_TOO_LONG: line too long";
            return;
        }
        const std::string_view line = in.line_ref();
        // Stays true while the original line is still to be copied at the bottom of the loop.
        bool echo = true;
        // Block contents are copied untouched, so key material that looks like a directive or
        // comment is not interpreted. Only the closing tag of the block that was opened ends it:
        // "</cert>" inside "<ca>" is plain content.
        if (in_block)
        {
            if (is_close_tag(line, block_name))
                in_block = false;
        }
        else if (!OptionList::ignore_line(line))
        {
            Option opt = OptionList::parse_option_from_line(line, nullptr);
            unsigned int flags = 0;
            if (opt.size() == 1 && is_open_tag(opt.ref(0)))
            {
                in_block = true;
                block_name = opt.ref(0).substr(1, opt.ref(0).size() - 2);
            }
            else if (opt.size() >= 2 && is_fileref_directive(opt.ref(0), flags))
            {
                std::string directive = opt.ref(0);
                std::size_t file_idx = 1;
                bool proceed = true;
                if (flags & F_HTTP_PROXY)
                {
                    // With fewer than four words the proxy line carries no credentials argument,
                    // so there is nothing to merge.
                    if (opt.size() < 4)
                    {
                        proceed = false;
                    }
                    else
                    {
                        const std::string& creds = opt.get(3, 256);
                        // These two words are keywords in the credentials position, not file
                        // names, so the line is kept unchanged.
                        if (creds == "auto" || creds == "auto-nct")
                        {
                            proceed = false;
                        }
                        else
                        {
                            // "http-proxy host 8080 creds.txt" turns into the same line with
                            // "auto" as its fourth word, followed by an http-proxy-user-pass block
                            // holding the file. The change is made on a copy because the file name
                            // is still read from opt below.
                            Option rewritten = opt;
                            rewritten.ref(3) = "auto";
                            profile_content_ += rewritten.escape(false);
                            profile_content_ += '\n';
                            echo = false; // the rewritten line replaces it, whatever the reference gives
                            directive = "http-proxy-user-pass";
                            file_idx = 3;
                        }
                    }
                }
                if (proceed)
                {
                    const std::string& arg = opt.get(file_idx, 256);
                    // Unless full paths are followed, only the last component counts:
                    // "keys/ca.crt" is looked up as "ca.crt" directly in profile_dir.
                    const std::string name = full_path ? arg : basename_of(arg);
                    if (name.empty())
                    {
                        status_ = MERGE_REF_FAIL;
                        error_text_ = "ERR_PROFILE_NO_FILENAME: filename not provided";
                        continue;
                    }
                    // A reference such as "keys/.." still has ".." as its last component, which
                    // names a directory and not a file. The continue also skips the echo, so the
                    // directive is left out of the output.
                    if (!full_path && (name == "." || name == ".."))
                    {
                        status_ = MERGE_REF_FAIL;
                        error_text_ = "ERR_PROFILE_CANT_FOLLOW_LINK: " + name;
                        add_failed_ref(name);
                        continue;
                    }
                    if (follow == NO_REFERENCES)
                    {
                        status_ = MERGE_EXCEPTION;
                        error_text_ = "ERR_PROFILE_CANT_FOLLOW_LINK: " + name + ": cannot follow file reference";
                        return;
                    }
                    // FULL_PATH_REFERENCES_ANYWHERE skips this test and accepts absolute and
                    // climbing paths.
                    if (follow == FULL_PATH_REFERENCES && !stays_inside(name))
                    {
                        status_ = MERGE_REF_FAIL;
                        error_text_ =
                            "ERR_PROFILE_CANT_FOLLOW_LINK: " + name + ": reference leaves the profile directory";
                        add_failed_ref(name);
                        continue;
                    }
                    std::string key_direction;
                    // An inline block has no room for the direction argument, so it moves to a
                    // line of its own: "tls-auth ta.key 1" yields "key-direction 1" ahead of the
                    // block, and without a third word the value is "bidirectional".
                    if (flags & F_MAY_INCLUDE_KEY_DIRECTION)
                        key_direction = opt.size() >= 3 ? opt.get(2, 16) : std::string("bidirectional");

                    const std::string file_path = path::join(profile_dir, name);
                    std::string content;
                    try
                    {
                        content = read_profile_file(file_path, max_size);
                        // The read limits each file by itself; this sum limits them together. With
                        // max_size 1000, a 600-byte profile and a 500-byte file reach 1100 and end
                        // the merge, though each would fit alone.
                        total_size += content.size();
                        if (total_size > max_size)
                        {
                            status_ = MERGE_EXCEPTION;
                            error_text_ = "ERR_PROFILE_FILE_TOO_LARGE: " + name + ": file too large";
                            return;
                        }
                        // Content holding the block's closing tag would end the block early, and
                        // the lines after it would be read as directives. The check uses the final
                        // directive name, and its exception makes this a failed reference.
                        OptionList::detect_multiline_breakout(content, directive);
                    }
                    catch (const std::exception& e)
                    {
                        status_ = MERGE_REF_FAIL;
                        error_text_ = "ERR_PROFILE_GENERIC: " + name + " : " + e.what();
                        add_failed_ref(name);
                        // Here the original line is kept, so the output still shows the reference
                        // that could not be merged.
                        if (echo)
                        {
                            profile_content_.append(line);
                            profile_content_ += '\n';
                        }
                        continue;
                    }
                    if (flags & F_MAY_INCLUDE_KEY_DIRECTION)
                        profile_content_ += "key-direction " + key_direction + "\n";
                    profile_content_ += "<" + directive + ">\n";
                    // The closing tag must start on its own line to be recognised, even when the
                    // file does not end in a line break.
                    string::add_trailing(content, '\n');
                    profile_content_ += content;
                    profile_content_ += "</" + directive + ">\n";
                    // The cap limits only this record; the content has been merged either way.
                    if (merged_paths_.size() < MAX_RECORDED_REFS)
                        merged_paths_.push_back(file_path);
                    echo = false;
                }
            }
        }
        if (echo)
        {
            profile_content_.append(line);
            profile_content_ += '\n';
        }
    }

    // One failure keeps its detailed message; from two on, the text is replaced by the list of
    // names, as in "ERR_PROFILE_GENERIC: ca.crt, my.key". References with an empty name are not
    // recorded and do not count here.
    if (failed_refs_.size() >= 2)
    {
        status_ = MERGE_MULTIPLE_REF_FAIL;
        error_text_ = "ERR_PROFILE_GENERIC: ";
        for (std::size_t i = 0; i < failed_refs_.size(); ++i)
        {
            if (i)
                error_text_ += ", ";
            error_text_ += failed_refs_[i];
        }
    }
}

} // namespace quor
