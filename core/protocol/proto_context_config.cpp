// Reading the protocol settings from a profile.

#include "core/protocol/proto_context_config.hpp"

#include <algorithm>

#include "core/foundation/option_duration.hpp"
#include "core/protocol/tls_crypt_v2_key.hpp"

namespace quor {

namespace {

constexpr std::size_t MAX_DEV_TYPE = 64;
constexpr std::size_t MAX_ALG_NAME = 128;
constexpr std::size_t MAX_KEY_DIRECTION = 16;
constexpr std::size_t MAX_DURATION = 16;

// The algorithms of tls-crypt and tls-crypt-v2, fixed by the wire format.
constexpr const char* TLS_CRYPT_DIGEST = "SHA256";
constexpr const char* TLS_CRYPT_CIPHER = "AES-256-CTR";

// "none" is matched exactly; other spellings, "None" included, go to CryptoAlgs::lookup.
CryptoAlgs::Type lookup_alg(const std::string& name)
{
    return name == "none" ? CryptoAlgs::NONE : CryptoAlgs::lookup(name);
}

// Ciphers with a 64-bit block wear out quickly (birthday bound), so their keys are
// replaced sooner and the server is told how small their blocks are.
bool is_64bit_block_cipher(CryptoAlgs::Type cipher)
{
    return cipher == CryptoAlgs::DES_CBC || cipher == CryptoAlgs::DES_EDE3_CBC || cipher == CryptoAlgs::BF_CBC;
}

} // namespace

// Takes the exact lower-case words only; on other input it raises option_error and
// compression_mode keeps its value.
void ProtoContextOptions::parse_compression_mode(const std::string& mode)
{
    if (mode == "no")
        compression_mode = COMPRESS_NO;
    else if (mode == "yes")
        compression_mode = COMPRESS_YES;
    else if (mode == "asym")
        compression_mode = COMPRESS_ASYM;
    else
        throw option_error("error parsing compression mode: " + mode);
}

// With relay set, the key directives are looked up under names such as relay-tls-auth and the
// plain ones are ignored, so one profile can hold both sets.
std::string ProtoContextConfig::relay_prefix(const char* name) const
{
    return relay ? std::string("relay-") + name : std::string(name);
}

// tls_auth_hmac_factory has to be set before load() meets a tls-auth directive; without it this
// raises and the context stays as it was.
void ProtoContextConfig::set_tls_auth_digest(CryptoAlgs::Type digest)
{
    if (!tls_auth_hmac_factory)
        throw Exception("ProtoContext::Config: no tls-auth HMAC factory");
    tls_auth_context = tls_auth_hmac_factory->new_obj(digest);
}

void ProtoContextConfig::set_tls_crypt_algs(CryptoAlgs::Type digest, CryptoAlgs::Type cipher)
{
    if (!tls_crypt_cipher_factory)
        throw Exception("ProtoContext::Config: no tls-crypt factory");
    tls_crypt_context = tls_crypt_cipher_factory->new_obj(digest, cipher);
}

// The steps depend on each other: the data channel algorithms come first because their digest is
// the fallback for tls-auth, and load_common comes last because its key timing depends on the
// cipher. An exception leaves the record partly filled.
void ProtoContextConfig::load(const OptionList& opt, const ProtoContextOptions& pco, int default_key_direction,
                              bool server)
{
    reliable_window = 4;
    max_ack_list = 4;
    pid_mode = 0;
    handshake_window = Time::Duration::seconds(60);
    renegotiate = Time::Duration::seconds(3600);
    tls_timeout = Time::Duration::seconds(1);
    keepalive_ping = Time::Duration::seconds(8);
    keepalive_timeout = Time::Duration::seconds(40);
    compression = CompressContext();
    protocol = Protocol();
    key_direction = default_key_direction;

    load_tunnel_type(opt);
    const CryptoAlgs::Type auth_digest = load_data_channel_algs(opt);
    load_wrapping(opt, auth_digest, server);
    // The caller's default is checked even when the profile names a direction of its own; -1
    // stands for bidirectional.
    if (key_direction < -1 || key_direction > 1)
        throw proto_option_error("bad key-direction default");
    load_key_direction(opt);
    load_compression(opt, pco);
    // No default is set for tun_mtu above, so without the directive it keeps the value it had.
    if (const Option* o = opt.get_ptr("tun-mtu"))
        tun_mtu = o->get_num<std::uint32_t>(1, TUN_MTU_DEFAULT, TUN_MTU_MIN, TUN_MTU_MAX);
    mss_parms.parse(opt, true);
    load_common(opt, pco, server ? SERVER_OPTIONS : CLIENT_OPTIONS);
}

void ProtoContextConfig::load_tunnel_type(const OptionList& opt)
{
    // dev-type goes first because dev may hold a free device name: "tun0" passes the prefix test
    // below, but "mytun" needs a dev-type beside it.
    const Option* o = opt.get_ptr("dev-type");
    if (!o)
        o = opt.get_ptr("dev");
    if (!o)
        throw proto_option_error("missing dev-type or dev option");
    const std::string& type = o->get(1, MAX_DEV_TYPE);
    if (type.starts_with("tun"))
        layer = Layer(Layer::OSI_LAYER_3);
    else if (type.starts_with("tap"))
        throw proto_option_error("TAP mode is not supported");
    else
        throw proto_option_error("bad dev-type");
}

CryptoAlgs::Type ProtoContextConfig::load_data_channel_algs(const OptionList& opt)
{
    const Option* o = opt.get_ptr("cipher");
    // A profile without a cipher directive gets BF_CBC, a 64-bit block cipher, and so also the
    // five-second become_primary of load_common.
    data_channel.set_cipher(o ? lookup_alg(o->get(1, MAX_ALG_NAME)) : CryptoAlgs::BF_CBC);
    o = opt.get_ptr("auth");
    // The profile's digest as written: an AEAD cipher hides it from the data channel,
    // but tls-auth still uses it.
    const CryptoAlgs::Type digest = o ? lookup_alg(o->get(1, MAX_ALG_NAME)) : CryptoAlgs::SHA1;
    data_channel.set_digest(digest);
    return digest;
}

void ProtoContextConfig::load_wrapping(const OptionList& opt, CryptoAlgs::Type auth_digest, bool server)
{
    if (const Option* o = opt.get_ptr(relay_prefix("tls-auth")))
    {
        if (tls_crypt_context)
            throw proto_option_error("tls-auth and tls-crypt are mutually exclusive");
        tls_key.parse(o->get(1, 0));
        // The digest is taken from tls-auth-digest, else from auth, else it is the SHA1 default of
        // load_data_channel_algs. NONE creates no HMAC context.
        CryptoAlgs::Type digest = auth_digest;
        if (const Option* d = opt.get_ptr(relay_prefix("tls-auth-digest")))
            digest = lookup_alg(d->get(1, MAX_ALG_NAME));
        if (digest != CryptoAlgs::NONE)
            set_tls_auth_digest(digest);
    }

    if (const Option* o = opt.get_ptr(relay_prefix("tls-crypt")))
    {
        // The blocks detect each other by the context the earlier one created, so their order and
        // these checks belong together.
        if (tls_auth_context)
            throw proto_option_error("tls-auth and tls-crypt are mutually exclusive");
        if (tls_crypt_context)
            throw proto_option_error("tls-crypt and tls-crypt-v2 are mutually exclusive");
        tls_key.parse(o->get(1, 0));
        const CryptoAlgs::Type digest = CryptoAlgs::lookup(TLS_CRYPT_DIGEST);
        const CryptoAlgs::Type cipher = CryptoAlgs::lookup(TLS_CRYPT_CIPHER);
        if (digest == CryptoAlgs::NONE || cipher == CryptoAlgs::NONE)
            throw proto_option_error("missing support for tls-crypt algorithms");
        set_tls_crypt_algs(digest, cipher);
    }

    if (const Option* o = opt.get_ptr(relay_prefix("tls-crypt-v2")))
    {
        if (tls_auth_context)
            throw proto_option_error("tls-auth and tls-crypt-v2 are mutually exclusive");
        if (tls_crypt_context)
            throw proto_option_error("tls-crypt and tls-crypt-v2 are mutually exclusive");
        const CryptoAlgs::Type digest = CryptoAlgs::lookup(TLS_CRYPT_DIGEST);
        const CryptoAlgs::Type cipher = CryptoAlgs::lookup(TLS_CRYPT_CIPHER);
        if (digest == CryptoAlgs::NONE || cipher == CryptoAlgs::NONE)
            throw proto_option_error("missing support for tls-crypt-v2 algorithms");
        // Has to precede the key parsing, because the client key below is constructed from
        // tls_crypt_context.
        set_tls_crypt_algs(digest, cipher);
        const std::string& text = o->get(1, 0);
        // Which key this is follows from our own role, not from other directives: a
        // client that read its key as a server key would have no key to send.
        if (server)
        {
            // A server's key is the one that opens the wrapped keys clients send; wkc is not set
            // in this role.
            TLSCryptV2ServerKey key;
            key.parse(text);
            key.extract_key(tls_key);
        }
        else
        {
            // The client's text holds its own key, stored in tls_key, and a wrapped copy, stored
            // in wkc. The client sends the copy along, so the server can recover the key without
            // keeping one per client.
            TLSCryptV2ClientKey key(tls_crypt_context);
            key.parse(text);
            key.extract_key(tls_key);
            key.extract_wkc(wkc);
        }
        tls_crypt_v2 = true;
    }
}

void ProtoContextConfig::load_key_direction(const OptionList& opt)
{
    // Without the directive the default passed to load() stands.
    const Option* o = opt.get_ptr(relay_prefix("key-direction"));
    if (!o)
        return;
    const std::string& dir = o->get(1, MAX_KEY_DIRECTION);
    if (dir == "0")
        key_direction = 0;
    else if (dir == "1")
        key_direction = 1;
    else if (dir == "bidirectional" || dir == "bi")
        key_direction = -1;
    else
        throw proto_option_error("bad key-direction parameter");
}

void ProtoContextConfig::load_compression(const OptionList& opt, const ProtoContextOptions& pco)
{
    // compress is tried first and returns, so a comp-lzo beside it has no effect; with neither,
    // the default context from load() stays. asym can be true only when enabled is.
    const bool enabled = pco.compression_mode != ProtoContextOptions::COMPRESS_NO;
    const bool asym = pco.compression_mode == ProtoContextOptions::COMPRESS_ASYM;

    if (const Option* o = opt.get_ptr("compress"))
    {
        if (o->size() < 2)
        {
            compression = CompressContext(enabled ? CompressContext::ANY : CompressContext::COMP_STUB, asym);
            return;
        }
        const std::string& word = o->get(1, MAX_ALG_NAME);
        const CompressContext::Type method = CompressContext::parse_method(word);
        if (method == CompressContext::NONE)
            throw proto_option_error("Unknown compressor: '" + word + "'");
        if (enabled)
            compression = CompressContext(method, asym);
        else
        {
            // With compression off the packets still need the framing the peer expects: LZ4v2
            // becomes COMP_STUBv2, while a method outside the v2 pair becomes COMP_STUB.
            const bool v2 = method == CompressContext::COMP_STUBv2 || method == CompressContext::LZ4v2;
            compression = CompressContext(v2 ? CompressContext::COMP_STUBv2 : CompressContext::COMP_STUB, asym);
        }
        return;
    }

    if (const Option* o = opt.get_ptr("comp-lzo"))
    {
        // The size test comes first, so ref(1) is read only when an argument exists. If
        // compression is allowed, "comp-lzo no" gives ANY and a bare comp-lzo gives LZO.
        const bool off = o->size() == 2 && o->ref(1) == "no";
        if (off)
            compression = CompressContext(enabled ? CompressContext::ANY : CompressContext::LZO_STUB, asym);
        else
            compression = CompressContext(enabled ? CompressContext::LZO : CompressContext::LZO_STUB, asym);
    }
}

void ProtoContextConfig::load_common(const OptionList& opt, const ProtoContextOptions&, LoadCommonType type)
{
    load_duration_parm(renegotiate, "reneg-sec", opt, 10, false, false);
    // Until tran-window is read, expire is a copy of renegotiate, which then serves as the window:
    // 3600 + 3600 = 7200 s. A tran-window of 600 gives 4200 s.
    expire = renegotiate;
    load_duration_parm(expire, "tran-window", opt, 10, false, false);
    expire = renegotiate + expire;
    load_duration_parm(handshake_window, "hand-window", opt, 10, false, false);

    if (is_64bit_block_cipher(data_channel.cipher()))
    {
        tls_timeout = Time::Duration::milliseconds(1000);
        become_primary = Time::Duration::seconds(5);
    }
    else
    {
        // With the defaults this is min(3600 / 2, 60) = 60 s; a reneg-sec of 40 gives 20 s, so the
        // new key takes over before it is itself due for renewal.
        become_primary = Time::Duration::seconds(std::min(renegotiate.to_seconds() / 2, handshake_window.to_seconds()));
    }
    // Read after the computed value, so an explicit directive overrides it.
    load_duration_parm(become_primary, "become-primary", opt, 0, false, false);
    load_duration_parm(tls_timeout, "tls-timeout", opt, 100, false, true);

    // Added only after expire and become_primary were derived from the shorter value: 3600 + 60 =
    // 3660 s, while expire stays at 7200 s. A client with the same reneg-sec therefore starts
    // first.
    if (type == SERVER_OPTIONS)
        renegotiate = renegotiate + handshake_window;

    // keepalive sets both times at once, and ping and ping-restart are then not read at all.
    if (const Option* o = opt.get_ptr("keepalive"))
    {
        set_duration_parm(keepalive_ping, "keepalive ping", o->get(1, MAX_DURATION), 1, false, false);
        set_duration_parm(keepalive_timeout, "keepalive timeout", o->get(2, MAX_DURATION), 1, type == SERVER_OPTIONS,
                          false);
    }
    else
    {
        load_duration_parm(keepalive_ping, "ping", opt, 1, false, false);
        load_duration_parm(keepalive_timeout, "ping-restart", opt, 1, false, false);
    }
}

} // namespace quor
