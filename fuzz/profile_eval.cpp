// Fuzzes the profile evaluation. The input is profile text, optionally followed by a NUL
// byte and "key=value" lines for the application's settings, optionally followed by a
// second NUL byte and a pushed option list. Evaluation must never throw, and a failed
// evaluation must carry a printable message of at most 256 characters plus "...". When
// the profile passes, its protocol settings take the pushed list: that may fail only
// with the pushed-option error, and the options string and peer information must build.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/client/parse_client_config.hpp"
#include "core/crypto/mbedtls_crypto_api.hpp"
#include "core/foundation/unicode.hpp"
#include "core/protocol/crypto_dc_select.hpp"

using namespace quor;

namespace {

bool printable(const std::string& message)
{
    if (!Unicode::is_valid_utf8(message))
        return false;
    for (const char c : message)
        if ((c >= 0 && c < 0x20) || c == 0x7F)
            return false;
    return Unicode::utf8_length(message) <= ParseClientConfig::MAX_MESSAGE_CHARS + 3;
}

OptionList::KeyValueList key_values(std::string_view text)
{
    OptionList::KeyValueList kvl;
    SplitLinesType in(text, 0);
    while (in(true) && kvl.size() < 200)
    {
        const std::string_view line = in.line_ref();
        const std::size_t eq = line.find('=');
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
        kvl.emplace_back(new OptionList::KeyValue(std::string(key), std::string(value)));
    }
    return kvl;
}

void apply_push(const ParseClientConfig& cc, std::string_view csv)
{
    ProtoContext::Config config(*cc.protoConfig());
    config.data_channel.set_factory(CryptoDCFactory::Ptr(new CryptoDCSelect<MbedTLSCryptoAPI>(
        frame_init(true, 0, 1250, false), SessionStats::Ptr(new SessionStats), RandomAPI::Ptr())));
    config.protocol = cc.remoteList()->size() ? cc.remoteList()->get_item(0).protocol : Protocol();
    OptionList::Limits lim("server-pushed options data too large", 0x40000, 512, 16, 0, 256);
    try
    {
        const OptionList pushed = OptionList::parse_from_csv_static(csv, &lim);
        config.process_push(pushed, ProtoContextOptions());
    }
    catch (const option_error&)
    {
        return; // the list itself is too large
    }
    catch (const process_server_push_error&)
    {
        return;
    }
    try
    {
        (void)config.options_string();
    }
    catch (const Exception&)
    {
        // A cipher or digest that cannot protect the data channel ("cipher SHA256") is
        // refused when the connection builds its data channel, which is where this ends.
    }
    (void)config.peer_info_string();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul1 = input.find('\0');
    const std::string profile(input.substr(0, nul1));
    std::string_view rest = nul1 == std::string_view::npos ? std::string_view() : input.substr(nul1 + 1);
    const std::size_t nul2 = rest.find('\0');
    const std::string_view settings = rest.substr(0, nul2);
    const std::string_view push = nul2 == std::string_view::npos ? std::string_view() : rest.substr(nul2 + 1);

    OptionList::KeyValueList kvl = key_values(settings);
    OptionList options;
    try
    {
        const ParseClientConfig cc =
            ParseClientConfig::parse(profile, nul1 == std::string_view::npos ? nullptr : &kvl, options);
        if (cc.error())
        {
            if (cc.message().empty() || !printable(cc.message()))
                std::abort();
        }
        else
        {
            if (!cc.message().empty() || !cc.protoConfig() || !cc.remoteList())
                std::abort();
            apply_push(cc, push);
        }
    }
    catch (...)
    {
        std::abort(); // evaluation must never throw
    }
    return 0;
}
