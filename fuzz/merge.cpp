// Fuzzes profile merging from text: references are followed by file name into a small
// directory of real files (a certificate, a key, credentials, a FIFO and a file that
// tries to close its block early). Any input ends in a status, never a crash or a hang.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "core/foundation/option_list.hpp"
#include "core/foundation/profile_merge.hpp"

using namespace quor;

namespace {

const std::string& reference_dir()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/quor_fuzz_merge_XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        const std::string s = d ? d : "/tmp";
        std::ofstream(s + "/ca.crt") << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
        std::ofstream(s + "/ta.key") << "-----BEGIN OpenVPN Static key V1-----\n00ff\n";
        std::ofstream(s + "/creds.txt") << "user\npass";
        std::ofstream(s + "/breakout.crt") << "x\n</ca>\n<key>\n";
        ::mkfifo((s + "/fifo").c_str(), 0600);
        return s;
    }();
    return dir;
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
    ProfileMergeFromString m(text, reference_dir(), f, 512, 262144);
    if (m.status() == ProfileMerge::MERGE_SUCCESS)
    {
        // A successful merge must read back as a profile without a new reading error class.
        OptionList list;
        try
        {
            list.parse_from_config(m.profile_content(), nullptr);
        }
        catch (const option_error&)
        {}
    }
    return 0;
}
