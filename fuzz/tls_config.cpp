// Fuzz target for the TLS configuration's loading of a profile: the CA bundle, CRL, own
// certificate chain, private key (with a password), DH parameters and the policy options
// all come from hostile text here. Loading must end in a clean exception or a usable
// configuration; a loaded configuration must also make a session without harm.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "core/foundation/frame.hpp"
#include "core/foundation/option_list.hpp"
#include "core/tls/mbedtls_context.hpp"

using namespace quor;

namespace {

// Fuzzing wants repeatable runs, not secrecy.
class CounterRandom : public RandomAPI
{
  public:
    std::string name() const override { return "CounterRandom"; }
    bool is_crypto() const override { return true; }
    void rand_bytes(unsigned char* buf, std::size_t size) override { rand_bytes_noexcept(buf, size); }
    bool rand_bytes_noexcept(unsigned char* buf, std::size_t size) noexcept override
    {
        for (std::size_t i = 0; i < size; ++i)
            buf[i] = static_cast<unsigned char>(counter_++ * 167u + 13u);
        return true;
    }

  private:
    unsigned int counter_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The first line, when it starts with "#pw ", is the key password.
    std::string password;
    if (text.rfind("#pw ", 0) == 0)
        password = text.substr(4, text.find('\n') == std::string::npos ? std::string::npos : text.find('\n') - 4);
    try
    {
        OptionList::Limits limits("profile is too large", 262144, 64, 16, 512, 64);
        OptionList opts;
        opts.parse_from_config(text, &limits);
        opts.update_map();

        MbedTLSContext::Config::Ptr config(new MbedTLSContext::Config());
        config->set_flags(SSLConst::LOG_VERIFY_STATUS);
        config->set_rng(RandomAPI::Ptr(new CounterRandom()));
        config->set_frame(frame_init(true, 1500, 1250, false));
        config->set_private_key_password(password);
        config->load(opts, SSLConst::LOAD_MODE_FROM_OPTIONS);
        config->extract_ca();
        config->extract_cert();
        config->extract_extra_certs();
        config->extract_crl();

        SSLAPI::Ptr session = config->new_factory()->ssl();
        session->start_handshake();
        while (session->read_ciphertext_ready())
            session->read_ciphertext();
    }
    catch (const std::exception&)
    {}
    return 0;
}
