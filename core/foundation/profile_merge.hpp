// Turns a profile that names other files (CA, certificate, key, tls-auth key, proxy
// credentials...) into one self-contained text: every file reference becomes an inline
// block holding the file's text, under a size budget. The merge never throws; every
// outcome is a status and an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

class ProfileMerge
{
  public:
    enum Status
    {
        MERGE_UNDEFINED = 0,
        MERGE_SUCCESS = 1,
        MERGE_EXCEPTION = 2,
        MERGE_OVPN_EXT_FAIL = 3,
        MERGE_OVPN_FILE_FAIL = 4,
        MERGE_REF_FAIL = 5,
        MERGE_MULTIPLE_REF_FAIL = 6,
    };

    // How file references are followed.
    enum Follow
    {
        NO_REFERENCES = 0,                 // a reference is an error
        BASENAME_REFERENCES = 1,           // only the file name, looked up in the profile's directory
        FULL_PATH_REFERENCES = 2,          // the relative path as written, kept inside the profile's
                                           // directory
        FULL_PATH_REFERENCES_ANYWHERE = 3, // any path as written; only on the caller's own
                                           // explicit choice
    };

    // Flags of file-reference directives.
    enum : unsigned int
    {
        F_MAY_INCLUDE_KEY_DIRECTION = 1,
        F_HTTP_PROXY = 4,
    };

    static constexpr std::size_t MAX_RECORDED_REFS = 16;

    ProfileMerge(const std::string& profile_path, const std::string& profile_ext,
                 const std::string& profile_dir_override, Follow follow, std::size_t max_line_length,
                 std::uint64_t max_size);

    Status status() const { return status_; }
    const std::string& profile_content() const { return profile_content_; }
    const std::string& basename() const { return basename_; }
    const std::string& error_text() const { return error_text_; }
    const std::vector<std::string>& failed_refs() const { return failed_refs_; }
    const std::vector<std::string>& merged_paths() const { return merged_paths_; }

    static const char* status_string(int status);
    const char* status_string() const { return status_string(status_); }

    // Whether the directive names a file in its first argument; sets its flags.
    static bool is_fileref_directive(std::string_view directive, unsigned int& flags);

  protected:
    ProfileMerge() = default;

    void expand_profile(const std::string& text, const std::string& profile_dir, Follow follow,
                        std::size_t max_line_length, std::uint64_t max_size, std::uint64_t total_size);

    Status status_ = MERGE_UNDEFINED;
    std::string profile_content_;
    std::string basename_;
    std::string error_text_;
    std::vector<std::string> failed_refs_;
    std::vector<std::string> merged_paths_;

  private:
    void add_failed_ref(const std::string& name);
};

// The same merge for profile text held in memory.
class ProfileMergeFromString : public ProfileMerge
{
  public:
    ProfileMergeFromString(const std::string& profile_content, const std::string& reference_dir, Follow follow,
                           std::size_t max_line_length, std::uint64_t max_size);
};

namespace path {
// name when dir is empty or name is absolute, else dir + '/' + name.
std::string join(const std::string& dir, const std::string& name);
} // namespace path

} // namespace quor
