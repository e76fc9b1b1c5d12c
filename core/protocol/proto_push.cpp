// What the server pushes and what we tell it: applying pushed options to the protocol
// settings, the options string and peer information of key method 2, and the settings
// summary for the log.

#include <string>

#include "core/foundation/log.hpp"
#include "core/foundation/number.hpp"
#include "core/protocol/proto_context_config.hpp"

namespace quor {

namespace {

// Bounds the algorithm word read by the cipher, auth, key-derivation and compress steps. Those
// reads happen inside the step, so whatever they throw comes out as the push error.
constexpr std::size_t MAX_ALG_NAME = 128;
constexpr std::size_t MAX_PEER_ID = 16;

// Fixed peer information of this engine.
constexpr const char* IV_VER = "3.6.1";
constexpr const char* IV_PLAT = "mac";
constexpr int IV_PROTO = 22;

// The word of a failed pushed option, for the error text; empty when it has none.
std::string pushed_word(const Option& o)
{
    // The size test matters because titles are built before the guarded step starts: a bare
    // directive must yield an empty word here, and fail only later inside the step.
    return o.size() > 1 ? o.ref(1) : std::string();
}

// Runs one step of process_push; any failure becomes the push error, title first.
template <typename STEP>
void accepting(const std::string& title, STEP&& step)
{
    // Only exceptions derived from std::exception are rewrapped; the title and the original text
    // are joined, so the title has to end in its own separator.
    try
    {
        step();
    }
    catch (const std::exception& e)
    {
        throw process_server_push_error(title + e.what());
    }
}

std::string pushed_alg_title(const char* what, const Option& o)
{
    // A bare "cipher" directive gives "Problem accepting server-pushed cipher '': ", with the
    // cause appended after it.
    return std::string("Problem accepting server-pushed ") + what + " '" + pushed_word(o) + "': ";
}

bool is_64bit_block_cipher(CryptoAlgs::Type cipher)
{
    return cipher == CryptoAlgs::DES_CBC || cipher == CryptoAlgs::DES_EDE3_CBC || cipher == CryptoAlgs::BF_CBC;
}

// The switch runs on the plain number, so a value outside the named methods still gets a printable
// word in the log summary.
const char* key_derivation_name(CryptoAlgs::KeyDerivation kd)
{
    switch (static_cast<unsigned>(kd))
    {
    case 0: return "[PRF undefined]";
    case 1: return "VPN PRF";
    case 2: return "TLS Keying Material Exporter [RFC5705]";
    default: return "Unknown";
    }
}

// Each text ends its last line with a newline, so the caller can append it as it stands. A type
// without a case, such as NONE, adds nothing.
const char* compression_peer_info(CompressContext::Type type)
{
    switch (type)
    {
    case CompressContext::COMP_STUB:
    case CompressContext::COMP_STUBv2:
    case CompressContext::LZO_STUB: return "IV_LZO_STUB=1\nIV_COMP_STUB=1\nIV_COMP_STUBv2=1\n";
    case CompressContext::ANY:
        return "IV_LZO=1\nIV_LZO_SWAP=1\nIV_LZ4=1\nIV_LZ4v2=1\nIV_COMP_STUB=1\nIV_COMP_STUBv2=1\n";
    case CompressContext::ANY_LZO: return "IV_LZO=1\nIV_LZO_SWAP=1\nIV_COMP_STUB=1\nIV_COMP_STUBv2=1\n";
    case CompressContext::LZO: return "IV_LZO=1\n";
    case CompressContext::LZO_SWAP: return "IV_LZO_SWAP=1\n";
    case CompressContext::LZ4: return "IV_LZ4=1\n";
    case CompressContext::LZ4v2: return "IV_LZ4v2=1\n";
    default: return "";
    }
}

} // namespace

// The steps run in a fixed order and the first failure skips the rest, including the closing log.
// A session whose push threw therefore holds a mix of old and new settings.
void ProtoContextConfig::process_push(const OptionList& opt, const ProtoContextOptions& pco)
{
    if (const Option* o = opt.get_ptr("cipher"))
        accepting(pushed_alg_title("cipher", *o), [&] {
            const std::string& name = o->get(1, MAX_ALG_NAME);
            // The word "none" is accepted but changes nothing: the cipher already in the record
            // stays in force. The auth step treats it the same way.
            if (name != "none")
                data_channel.set_cipher(CryptoAlgs::lookup(name));
        });

    if (const Option* o = opt.get_ptr("auth"))
        accepting(pushed_alg_title("digest", *o), [&] {
            const std::string& name = o->get(1, MAX_ALG_NAME);
            if (name != "none")
                data_channel.set_digest(CryptoAlgs::lookup(name));
        });

    if (const Option* o = opt.get_ptr("key-derivation"))
        accepting("Problem accepting key-derivation method '" + pushed_word(*o) + "': ", [&] {
            const std::string& method = o->get(1, MAX_ALG_NAME);
            if (method != "tls-ekm")
                throw process_server_push_error("Problem accepting key-derivation method '" + method + "'");
            // Without the directive, the else branch below sets PRF, so each push decides the
            // method afresh and an earlier choice does not survive.
            data_channel.set_key_derivation(CryptoAlgs::KeyDerivation::TLS_EKM);
        });
    else
        data_channel.set_key_derivation(CryptoAlgs::KeyDerivation::PRF);

    // The steps below capture these two by reference, which is fine because accepting runs each
    // step before it returns.
    const bool enabled = pco.compression_mode != ProtoContextOptions::COMPRESS_NO;
    const bool asym = pco.compression_mode == ProtoContextOptions::COMPRESS_ASYM;
    // A pushed compress takes precedence: when both directives arrive, comp-lzo is not looked at.
    if (const Option* o = opt.get_ptr("compress"))
        accepting(pushed_alg_title("compressor", *o), [&] {
            const CompressContext::Type method = CompressContext::parse_method(o->get(1, MAX_ALG_NAME));
            if (method == CompressContext::NONE)
                return; // a method we do not know is left to the server's judgement
            if (enabled)
            {
                compression = CompressContext(method, asym);
                return;
            }
            // We still decompress what the server sends; we just never compress.
            compression = CompressContext(method, true);
            // The three stub types are left out of the notice.
            if (method != CompressContext::COMP_STUB && method != CompressContext::COMP_STUBv2
                && method != CompressContext::LZO_STUB)
                QUOR_LOG("Server has pushed compressor " << compression.str()
                                                         << ", but client has disabled compression, switching to "
                                                            "asymmetric");
        });
    else if (const Option* o = opt.get_ptr("comp-lzo"))
        accepting(pushed_alg_title("compressor", *o), [&] {
            // The size counts the directive itself, so "comp-lzo no" has size 2 and selects the
            // stub. A bare "comp-lzo" or "comp-lzo yes" selects LZO, or the stub if the client has
            // compression off.
            if (o->size() == 2 && o->ref(1) == "no")
                compression = CompressContext(CompressContext::LZO_STUB, false);
            else
                compression = CompressContext(enabled ? CompressContext::LZO : CompressContext::LZO_STUB, asym);
        });

    if (const Option* o = opt.get_ptr("peer-id"))
    {
        // Parsed into a local first, so a bad id leaves both remote_peer_id and use_data_v2
        // untouched. The accepted range is -1 to 16777214; 16777215 is refused.
        std::int32_t id = 0;
        accepting("Problem accepting server-pushed peer-id: ", [&] {
            const std::string& word = o->get(1, MAX_PEER_ID);
            if (word == "-" || !parse_number(word, id) || id < -1 || id > PEER_ID_MAX)
                throw Exception("parse/range issue");
        });
        remote_peer_id = id;
        // Also set for id -1. It adds 3 to the result of link_mtu_adjust.
        use_data_v2 = true;
    }

    accepting("Problem accepting server-pushed parameter: ", [&] { load_common(opt, pco, PUSHED_OPTIONS); });

    QUOR_LOG(show_options());
}

// Over UDP with COMP_STUBv2 and a pushed peer id the sum is 1 + 4 + 2 + 3 = 10, plus the cipher's
// encapsulation overhead.
int ProtoContextConfig::link_mtu_adjust()
{
    const int stream_overhead = (protocol.is_tcp() || protocol.is_tls()) ? 6 : 4;
    int comp_overhead = 0;
    if (compression.type() == CompressContext::COMP_STUBv2 || compression.type() == CompressContext::LZ4v2)
        comp_overhead = 2;
    else if (compression.type() != CompressContext::NONE)
        comp_overhead = 1;
    return 1 + stream_overhead + comp_overhead + (use_data_v2 ? 3 : 0)
           + static_cast<int>(data_channel.context().encap_overhead());
}

// The first call fixes the text. Settings changed later, by process_push for example, do not show
// up in it, and a copy of the record takes the cached text along. Call it only once the settings
// it reports are final.
std::string ProtoContextConfig::options_string()
{
    if (!options_string_cache.empty())
        return options_string_cache;

    const bool tap = layer() == Layer::OSI_LAYER_2;
    // Added to both MTU figures: a tun_mtu of 1500 is reported as 1532 for tap and 1500 for tun.
    const std::uint32_t tap_extra = tap ? 32 : 0;
    std::string out = "V4,dev-type ";
    out += tap ? "tap" : layer() == Layer::OSI_LAYER_3 ? "tun" : "null";
    out += ",link-mtu " + std::to_string(tun_mtu + tap_extra + link_mtu_adjust());
    out += ",tun-mtu " + std::to_string(tun_mtu + tap_extra);
    out += ",proto ";
    if (protocol.is_udp())
        out += "UDPv4";
    else if (protocol.is_tcp())
        out += "TCPv4_CLIENT";
    else if (protocol.is_tls())
        out += "TLSv4";
    else
        out += "UNDEF_PROTO";
    // Every type except NONE is reported with this same word, LZ4 and the stubs included.
    if (compression.type() != CompressContext::NONE)
        out += ",comp-lzo";
    // The default direction of -1 is not reported.
    if (tls_auth_enabled() && (key_direction == 0 || key_direction == 1))
        out += ",keydir " + std::to_string(key_direction);

    const CryptoAlgs::Type cipher = data_channel.cipher();
    const CryptoAlgs::Type digest = data_channel.digest();
    out += ",cipher ";
    out += cipher == CryptoAlgs::NONE ? "[null-cipher]" : CryptoAlgs::name(cipher);
    out += ",auth ";
    out += digest == CryptoAlgs::NONE ? "[null-digest]" : CryptoAlgs::name(digest);
    // Reported in bits: a size of 32 gives 256.
    out += ",keysize " + std::to_string(CryptoAlgs::size(cipher) * 8);
    if (tls_auth_enabled())
        out += ",tls-auth";
    out += ",key-method 2";
    // Without a TLS factory the client role is reported.
    out += (tls_factory && tls_factory->mode().is_server()) ? ",tls-server" : ",tls-client";

    options_string_cache = out;
    return out;
}

// Built and logged anew on each call, unlike the options string, so it follows the current cipher
// and compression.
std::string ProtoContextConfig::peer_info_string() const
{
    std::string out;
    out += std::string("IV_VER=") + IV_VER + "\n";
    out += std::string("IV_PLAT=") + IV_PLAT + "\n";
    out += "IV_NCP=2\n";
    out += "IV_TCPNL=1\n";
    out += "IV_PROTO=" + std::to_string(IV_PROTO) + "\n";

    const CryptoAlgs::Type cipher = data_channel.cipher();
    out += "IV_CIPHERS=AES-256-GCM:AES-128-GCM";
    // Keeps the configured cipher from being listed twice: AES-256-GCM leaves the fixed list as it
    // is, while a CBC cipher is appended after a colon.
    if (cipher != CryptoAlgs::NONE && cipher != CryptoAlgs::AES_128_GCM && cipher != CryptoAlgs::AES_256_GCM
        && cipher != CryptoAlgs::CHACHA20_POLY1305)
        out += std::string(":") + CryptoAlgs::name(cipher);
    out += "\n";

    out += compression_peer_info(compression.type());
    // The client's set is optional and may be null.
    if (peer_info_extra)
        out += peer_info_extra->to_string();
    if (is_64bit_block_cipher(cipher))
        out += "IV_BS64DL=1\n";
    if (relay)
        out += "IV_RELAY=1\n";

    QUOR_LOG("Peer Info:\n" << out);
    return out;
}

// Reads the live settings without a cache, so the call at the end of process_push shows the values
// after the push.
std::string ProtoContextConfig::show_options() const
{
    std::string out = "PROTOCOL OPTIONS:\n";
    out += std::string("  cipher: ") + CryptoAlgs::name(data_channel.cipher()) + "\n";
    out += std::string("  digest: ") + CryptoAlgs::name(data_channel.digest()) + "\n";
    out += std::string("  key-derivation: ") + key_derivation_name(data_channel.key_derivation()) + "\n";
    out += std::string("  compress: ") + compression.str() + "\n";
    out += "  peer ID: " + std::to_string(remote_peer_id) + "\n";
    // With no key defined, the control channel line is left out. If both contexts exist, tls-auth
    // is the one named.
    if (tls_key.defined())
    {
        if (tls_auth_enabled())
            out += "  control channel: tls-auth enabled\n";
        else if (tls_crypt_enabled())
            out +=
                tls_crypt_v2 ? "  control channel: tls-crypt v2 enabled\n" : "  control channel: tls-crypt enabled\n";
    }
    return out;
}

} // namespace quor
