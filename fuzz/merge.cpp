// Fuzzes profile merging from text: references are followed by file name into a small
// folder of real files (a certificate, a key, credentials, a FIFO and a file that tries
// to close its block early), made at start and removed at exit. Any input ends in a
// status, never a crash or a hang; and a successful merge
//   - inlines each referenced file exactly, in a block named by its directive;
//   - brings in no directive the profile did not have, other than the key-direction that
//     goes with an inlined key (and the credentials block of an http-proxy line).
//   byte 0: how references are followed (the anywhere mode is kept to file names here)
//   the rest: the profile
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "core/foundation/option_list.hpp"
#include "core/foundation/profile_merge.hpp"

using namespace quor;

namespace {

// The referenced files by name, with their text.
const std::map<std::string, std::string>& reference_files()
{
    static const std::map<std::string, std::string> files = {
        {"ca.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
        {"ta.key", "-----BEGIN OpenVPN Static key V1-----\n00ff\n"},
        {"creds.txt", "user\npass"},
        {"breakout.crt", "x\n</ca>\n<key>\n"},
    };
    return files;
}

std::string& reference_dir_path()
{
    static std::string dir;
    return dir;
}

void remove_reference_dir()
{
    std::error_code ec;
    if (!reference_dir_path().empty())
        std::filesystem::remove_all(reference_dir_path(), ec);
}

const std::string& reference_dir()
{
    static const std::string& dir = [] () -> const std::string& {
        char tmpl[] = "/tmp/quor_fuzz_merge_XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        if (!d)
            std::abort();
        reference_dir_path() = d;
        std::atexit(remove_reference_dir);
        for (const auto& [name, text] : reference_files())
            std::ofstream(reference_dir_path() + "/" + name) << text;
        ::mkfifo((reference_dir_path() + "/fifo").c_str(), 0600);
        return reference_dir_path();
    }();
    return dir;
}

// The directive names of a profile, or false when it does not read as one.
bool directives(const std::string& text, std::set<std::string>& out)
{
    try
    {
        OptionList list;
        list.parse_from_config(text, nullptr);
        for (const Option& o : list)
            if (!o.empty())
                out.insert(o.ref(0));
        return true;
    }
    catch (const option_error&)
    {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const auto follow = static_cast<ProfileMerge::Follow>(data[0] % 4);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // The anywhere mode reads arbitrary paths: keep it on the harmless basename form here.
    const ProfileMerge::Follow f =
        follow == ProfileMerge::FULL_PATH_REFERENCES_ANYWHERE ? ProfileMerge::BASENAME_REFERENCES : follow;
    const std::string& dir = reference_dir();
    ProfileMergeFromString m(text, dir, f, 512, 262144);
    if (m.status() != ProfileMerge::MERGE_SUCCESS)
        return 0;
    const std::string& merged = m.profile_content();

    // Every merged file is in the text, whole, as a block.
    for (const std::string& recorded : m.merged_paths())
    {
        // A name with a NUL byte opens the file named by the text before it.
        const std::string path = recorded.substr(0, recorded.find('\0'));
        const std::string name = path.substr(path.rfind('/') + 1);
        const auto file = reference_files().find(name);
        if (path.compare(0, dir.size() + 1, dir + "/") != 0 || file == reference_files().end())
            __builtin_trap(); // read something other than a reference file
        std::string body = file->second;
        if (body.empty() || body.back() != '\n')
            body += '\n';
        if (merged.find(">\n" + body + "</") == std::string::npos)
            __builtin_trap();
    }

    // No new directives.
    std::set<std::string> before, after;
    if (!directives(text, before) || !directives(merged, after))
        return 0;
    for (const std::string& d : after)
    {
        if (before.count(d) || d == "key-direction")
            continue;
        if (d == "http-proxy-user-pass" && before.count("http-proxy"))
            continue;
        __builtin_trap();
    }
    return 0;
}
