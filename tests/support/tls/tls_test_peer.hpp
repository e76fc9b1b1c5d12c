// An in-process TLS server made with bare mbedTLS calls, a deterministic random source for
// the client, a log catcher, and a loop that drives a client session and the server over
// in-memory ciphertext until the handshake and one exchange of data are done or fail.
#pragma once

#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <deque>
#include <string>
#include <vector>

#include "core/foundation/log.hpp"
#include "core/crypto/random_api.hpp"
#include "core/tls/ssl_api.hpp"
#include "tests/support/tls/test_pki.hpp"

namespace quor::test {

// A RandomAPI over a fixed-seed CTR-DRBG: the same bytes on every run.
class TestRandom : public RandomAPI
{
  public:
    explicit TestRandom(const std::string& label = "quor test random") : drbg_(label) {}
    std::string name() const override { return "TestRandom"; }
    bool is_crypto() const override { return true; }
    void rand_bytes(unsigned char* buf, std::size_t size) override;
    bool rand_bytes_noexcept(unsigned char* buf, std::size_t size) noexcept override;

  private:
    TestDrbg drbg_;
};

// Collects the log lines of the thread it is made on.
class LogCatcher : public LogReceiver
{
  public:
    LogCatcher() : context_(this) {}
    void log(const std::string& line) override { text += line; }
    bool contains(const std::string& s) const { return text.find(s) != std::string::npos; }
    std::size_t count(const std::string& s) const;
    std::string text;

  private:
    Log::Context context_;
};

struct TestServerSetup
{
    const TestCert* cert = nullptr;
    const TestKey* key = nullptr;
    const TestCert* client_ca = nullptr; // null: no client certificate requested
    int min_minor = MBEDTLS_SSL_MINOR_VERSION_1;
    int max_minor = MBEDTLS_SSL_MINOR_VERSION_3;
};

class TestTLSServer
{
  public:
    explicit TestTLSServer(const TestServerSetup& tmpl);
    ~TestTLSServer();
    TestTLSServer(const TestTLSServer&) = delete;
    TestTLSServer& operator=(const TestTLSServer&) = delete;

    // Runs the handshake as far as the queued input allows; the mbedTLS result.
    int step();
    bool done() const { return handshake_done_; }
    int read(unsigned char* buf, std::size_t len) { return mbedtls_ssl_read(&ssl_, buf, len); }
    int write(const unsigned char* buf, std::size_t len) { return mbedtls_ssl_write(&ssl_, buf, len); }
    int send_fatal_alert()
    {
        return mbedtls_ssl_send_alert_message(&ssl_, MBEDTLS_SSL_ALERT_LEVEL_FATAL,
                                              MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE);
    }

    std::deque<unsigned char> in;  // ciphertext from the client
    std::deque<unsigned char> out; // ciphertext for the client

  private:
    static int send_cb(void* ctx, const unsigned char* buf, std::size_t len);
    static int recv_cb(void* ctx, unsigned char* buf, std::size_t len);

    TestDrbg drbg_;
    mbedtls_ssl_config conf_;
    mbedtls_ssl_context ssl_;
    mbedtls_x509_crt chain_;
    mbedtls_x509_crt client_ca_;
    int max_minor_;
    bool hello_seen_ = false;
    bool handshake_done_ = false;
};

struct HandshakeOutcome
{
    bool ok = false;       // handshake done and data crossed both ways
    std::string error;     // the client's exception text, if any
    int error_code = 0;    // the Error::Type code it carried, if any
    int server_result = 0; // the server's last mbedTLS result
    std::string details;   // the client's ssl_handshake_details()
};

// Moves ciphertext between the two until data has crossed both ways, the client raised,
// or nothing moves any more (bounded rounds).
HandshakeOutcome drive(SSLAPI& client, TestTLSServer& server, int max_rounds = 40);

} // namespace quor::test
