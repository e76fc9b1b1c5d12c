// Profile evaluation; see parse_client_config.hpp.

#include "core/client/parse_client_config.hpp"

#include "core/foundation/scramble_directive.hpp"
#include "core/foundation/split.hpp"
#include "core/foundation/unicode.hpp"
#include "core/foundation/user_pass.hpp"

namespace quor {

namespace {

constexpr std::size_t MAX_WORD = 256;
constexpr std::size_t MAX_FLAG_WORD = 16;
constexpr std::size_t MAX_HOST_LIST = 4096;

// Meta options hidden in profile comments carry this tag.
constexpr const char* META_TAG = "OVPN_ACCESS_SERVER";

constexpr const char* SERVER_LOCKED_MESSAGE =
    "ERR_PROFILE_SERVER_LOCKED_UNSUPPORTED: server locked profiles are currently unsupported";

// The PEM forms of a private key that cannot be used without its password.
constexpr std::string_view ENCRYPTED_KEY_FORMS[] = {
    "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n",
    "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n",
    "-----BEGIN ENCRYPTED PRIVATE KEY-----",
};

bool is_true_word(const std::string& word)
{
    if (word == "1")
        return true;
    if (word.size() != 4)
        return false;
    static constexpr char TRUE_WORD[] = "true";
    for (std::size_t i = 0; i < 4; ++i)
    {
        const char c = word[i] >= 'A' && word[i] <= 'Z' ? char(word[i] - 'A' + 'a') : word[i];
        if (c != TRUE_WORD[i])
            return false;
    }
    return true;
}

// A user-variable name: "UV_" and at least one more letter, digit or underscore.
bool is_uv_name(const std::string& name)
{
    if (name.size() <= 3 || !name.starts_with("UV_"))
        return false;
    for (const char c : name)
    {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

bool is_printable_ascii(const std::string& value)
{
    for (const char c : value)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

const char* first_remote_proto(const Protocol& p)
{
    if (p.is_udp())
        return "udp";
    if (p.is_tcp())
        return "tcp-client";
    return "";
}

} // namespace

ScrambleMethod ParseClientConfig::from_string(std::string_view word)
{
    return scramble_method_from_string(word);
}

ParseClientConfig ParseClientConfig::error_result(const std::string& message)
{
    ParseClientConfig cc;
    cc.error_ = true;
    cc.message_ = Unicode::utf8_printable(message, MAX_MESSAGE_CHARS);
    return cc;
}

ParseClientConfig ParseClientConfig::parse(const std::string& content, OptionList::KeyValueList* content_list,
                                           OptionList& options)
{
    try
    {
        OptionList::Limits limits = OptionList::profile_limits();
        options.clear();
        options.parse_from_config(content, &limits);
        options.parse_meta_from_config(content, META_TAG, &limits);
        if (content_list)
        {
            content_list->preprocess();
            options.parse_from_key_value_list(*content_list, &limits);
        }
        process_setenv_opt(options);
        options.update_map();

        bool added = false;
        if (!options.exists("client"))
        {
            options.push_back(Option("client"));
            added = true;
        }
        if (!options.exists("dev"))
        {
            options.push_back(Option("dev", "tun"));
            added = true;
        }
        if (added)
            options.update_map();
    }
    catch (const std::exception& e)
    {
        return error_result(std::string("ERR_PROFILE_GENERIC: ") + e.what());
    }
    return ParseClientConfig(options);
}

void ParseClientConfig::process_setenv_opt(OptionList& options)
{
    for (Option& o : options)
    {
        if (o.size() >= 3 && o.ref(0) == "setenv" && o.ref(1) == "opt")
        {
            std::vector<std::string> words(o.words().begin() + 2, o.words().end());
            const bool touched = o.touched();
            o = Option(std::move(words));
            if (touched)
                o.touch();
        }
    }
}

bool ParseClientConfig::parse_bool(const Option& o, const std::string& title, std::size_t index)
{
    const std::string& word = o.get(index, MAX_FLAG_WORD);
    if (word == "0")
        return false;
    if (word == "1")
        return true;
    throw option_error(title + ": parameter must be 0 or 1");
}

bool ParseClientConfig::is_external_pki(const OptionList& options)
{
    if (const Option* o = options.get_ptr("EXTERNAL_PKI"))
        return is_true_word(o->get_optional(1, MAX_FLAG_WORD));
    const bool has_cert = options.exists("cert");
    const bool has_key = options.exists("key");
    return !has_cert || !has_key;
}

bool ParseClientConfig::is_autologin(const OptionList& options, bool auth_user_pass,
                                     const std::vector<std::string>& user_pass)
{
    if (auth_user_pass && user_pass.size() >= 2)
        return true;
    if (const Option* o = options.get_ptr("AUTOLOGIN"))
        return is_true_word(o->get_optional(1, MAX_FLAG_WORD));
    if (auth_user_pass)
        return false;
    if (options.exists("EXTERNAL_PKI"))
        return false;
    return true;
}

ParseClientConfig::ParseClientConfig(const OptionList& options)
{
    try
    {
        evaluate(options);
    }
    catch (const option_error& e)
    {
        fail("ERR_PROFILE_OPTION: ", e.what());
    }
    catch (const std::exception& e)
    {
        fail("ERR_PROFILE_GENERIC: ", e.what());
    }
}

void ParseClientConfig::fail(const std::string& prefix, const char* what)
{
    error_ = true;
    message_ = Unicode::utf8_printable(prefix + what, MAX_MESSAGE_CHARS);
}

void ParseClientConfig::evaluate(const OptionList& options)
{
    PeerInfo::Set::Ptr uv(new PeerInfo::Set);
    if (!process_setenv(options, *uv))
        return;

    if (options.exists("client-cert-not-required"))
        clientCertEnabled_ = false;
    if (const Option* o = options.get_ptr("USERNAME"))
        lockedUsername_ = o->get(1, MAX_WORD);

    bool auth_user_pass = false;
    std::vector<std::string> user_pass;
    parse_auth_user_pass(options, auth_user_pass, user_pass);

    externalPki_ = clientCertEnabled_ && is_external_pki(options);
    if (const Option* o = options.get_ptr("allow-password-save"))
        allowPasswordSave_ = parse_bool(*o, "allow-password-save", 1);
    if (options.exists("scramble"))
        scramble_ = read_scramble_directive(options);

    autologin_ = is_autologin(options, auth_user_pass, user_pass);
    if (autologin_)
        allowPasswordSave_ = false;

    if (const Option* o = options.get_ptr("static-challenge"))
    {
        staticChallenge_ = o->get(1, MAX_WORD);
        staticChallengeEcho_ = o->get_optional(2, MAX_FLAG_WORD) == "1";
    }

    remoteList_.reset(new RemoteList(options, "", 0));
    if (remoteList_->size() > 0)
    {
        const RemoteList::Item& first = remoteList_->get_item(0);
        firstRemote_ = RemoteItem{first.host, first.port, first_remote_proto(first.protocol)};
    }

    check_private_key(options);

    if (const Option* o = options.get_ptr("PROFILE"))
    {
        const std::string& name = o->get(1, MAX_WORD);
        profileName_ = name.substr(0, name.find('/'));
    }
    else
        profileName_ = remoteList_->first_server_host();

    if (const Option* o = options.get_ptr("windows-driver"))
        windowsDriver_ = o->get(1, MAX_WORD);
    if (const Option* o = options.get_ptr("FRIENDLY_NAME"))
        friendlyName_ = o->get(1, MAX_WORD);
    read_host_list(options);

    if (options.exists("push-peer-info"))
        pushPeerInfo_ = true;
    if (pushPeerInfo_)
        peerInfoUV_ = uv;

    if (const Option* o = options.get_ptr("dev"))
        devName_ = o->get(1, MAX_WORD);

    protoConfig_.reset(new ProtoContext::Config);
    protoConfig_->tls_auth_hmac_factory.reset(new CryptoControlHMACFactory);
    protoConfig_->tls_crypt_cipher_factory.reset(new CryptoTLSCryptFactory);
    protoConfig_->load(options, ProtoContextOptions(), -1, false);

    // The TLS settings are only a check here: the connection builds its own, and a
    // profile whose certificates do not load can still be shown and edited.
    try
    {
        MbedTLSContext::Config::Ptr tls(new MbedTLSContext::Config);
        tls->load(options, SSLConst::LOAD_MODE_FROM_OPTIONS);
        tlsConfig_ = tls;
    }
    catch (const std::exception&)
    {
        tlsConfig_.reset();
    }
}

bool ParseClientConfig::process_setenv(const OptionList& options, PeerInfo::Set& uv)
{
    const OptionList::IndexList* idx = options.get_index_ptr("setenv");
    if (!idx)
        return true;
    for (const unsigned int i : *idx)
    {
        const Option& o = options[i];
        o.touch();
        const std::string name = o.get_optional(1, MAX_WORD);
        if (name == "GENERIC_CONFIG")
        {
            error_ = true;
            message_ = SERVER_LOCKED_MESSAGE;
            return false;
        }
        if (name == "ALLOW_PASSWORD_SAVE")
            allowPasswordSave_ = parse_bool(o, "setenv ALLOW_PASSWORD_SAVE", 2);
        else if (name == "CLIENT_CERT")
            clientCertEnabled_ = parse_bool(o, "setenv CLIENT_CERT", 2);
        else if (name == "USERNAME")
            lockedUsername_ = o.get(2, MAX_WORD);
        else if (name == "FRIENDLY_NAME")
            friendlyName_ = o.get(2, MAX_WORD);
        else if (name == "SERVER")
        {
            const std::string& word = o.get(2, MAX_WORD);
            const std::size_t slash = word.find('/');
            if (slash == std::string::npos)
                add_server(word, word);
            else
                add_server(word.substr(0, slash), word.substr(slash + 1));
        }
        else if (name == "PUSH_PEER_INFO")
            pushPeerInfo_ = true;
        else if (is_uv_name(name))
        {
            std::string value = o.get_optional(2, MAX_WORD);
            if (is_printable_ascii(value))
                uv.append(name, std::move(value));
        }
    }
    return true;
}

void ParseClientConfig::add_server(std::string server, std::string friendly_name)
{
    if (!server.empty() && !friendly_name.empty() && serverList_.size() < MAX_SERVER_LIST)
        serverList_.push_back(ServerEntry{std::move(server), std::move(friendly_name)});
}

void ParseClientConfig::parse_auth_user_pass(const OptionList& options, bool& auth_user_pass,
                                             std::vector<std::string>& user_pass)
{
    auth_user_pass = UserPass::parse(options, "auth-user-pass", 0, &user_pass);
    if (!auth_user_pass || user_pass.empty())
        return;
    lockedUsername_ = user_pass[0];
    if (user_pass.size() >= 2)
    {
        hasEmbeddedPassword_ = true;
        embeddedPassword_ = user_pass[1];
    }
}

void ParseClientConfig::check_private_key(const OptionList& options)
{
    if (externalPki_)
        return;
    const Option* o = options.get_ptr("key");
    if (!o)
        return;
    const std::string& pem = o->get(1, Option::ALLOW_MULTILINE);
    for (const std::string_view form : ENCRYPTED_KEY_FORMS)
        if (pem.find(form) != std::string::npos)
            privateKeyPasswordRequired_ = true;
}

void ParseClientConfig::read_host_list(const OptionList& options)
{
    const Option* o = options.get_ptr("HOST_LIST");
    if (!o)
        return;
    SplitLinesType lines(o->get(1, Option::ALLOW_MULTILINE | MAX_HOST_LIST));
    while (lines())
    {
        const std::string_view line = lines.line_ref();
        Option::validate_string("HOST_LIST server", line, MAX_WORD);
        Option::validate_string("HOST_LIST friendly name", line, MAX_WORD);
        add_server(std::string(line), std::string(line));
    }
}

} // namespace quor
