// In-process TLS test server and handshake driver; see tls_test_peer.hpp.
#include "tests/support/tls/tls_test_peer.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/foundation/exception.hpp"

namespace quor::test {

// Runs a client session against an mbedTLS server in one thread, with two byte queues in place of
// a network. drive carries the client's ciphertext into server.in, lets the server step, and hands
// server.out back to the client, round after round. The server's callbacks touch only those
// queues, and an empty input queue makes mbedTLS return to the loop instead of blocking. Once the
// handshake is through, a ping and a pong prove that data crosses both ways. Random bytes on the
// server and in TestRandom come from TestDrbg, so runs repeat.
void TestRandom::rand_bytes(unsigned char* buf, std::size_t size)
{
    if (!rand_bytes_noexcept(buf, size))
        throw std::runtime_error("TestRandom failed");
}

// mbedTLS caps a single CTR-DRBG request (1024 bytes by default); a larger size gives false here
// and an exception from rand_bytes.
bool TestRandom::rand_bytes_noexcept(unsigned char* buf, std::size_t size) noexcept
{
    return TestDrbg::rng(drbg_.ctx(), buf, size) == 0;
}

// Counts matches that do not overlap, so "aa" occurs twice in "aaaa". s must not be empty, or the
// search position would not advance.
std::size_t LogCatcher::count(const std::string& s) const
{
    std::size_t n = 0;
    for (std::size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + s.size()))
        ++n;
    return n;
}

// conf_ keeps pointers to the generator, the certificates and the key, and ssl_ keeps one to this
// object for the callbacks. The key in tmpl must therefore outlive the server, while the
// certificates are parsed into members of their own.
TestTLSServer::TestTLSServer(const TestServerSetup& tmpl) : drbg_("quor test server"), max_minor_(tmpl.max_minor)
{
    mbedtls_ssl_config_init(&conf_);
    mbedtls_ssl_init(&ssl_);
    mbedtls_x509_crt_init(&chain_);
    mbedtls_x509_crt_init(&client_ca_);
    if (mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT)
        != 0)
        throw std::runtime_error("server config");
    mbedtls_ssl_conf_rng(&conf_, TestDrbg::rng, drbg_.ctx());
    mbedtls_ssl_conf_min_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, tmpl.min_minor);
    mbedtls_ssl_conf_max_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, tmpl.max_minor);
    if (mbedtls_x509_crt_parse_der(&chain_, tmpl.cert->der.data(), tmpl.cert->der.size()) != 0)
        throw std::runtime_error("server cert");
    if (mbedtls_ssl_conf_own_cert(&conf_, &chain_, tmpl.key->pk()) != 0)
        throw std::runtime_error("server own cert");
    if (tmpl.client_ca)
    {
        if (mbedtls_x509_crt_parse_der(&client_ca_, tmpl.client_ca->der.data(), tmpl.client_ca->der.size()) != 0)
            throw std::runtime_error("client ca");
        mbedtls_ssl_conf_ca_chain(&conf_, &client_ca_, nullptr);
        mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_REQUIRED);
    }
    else
        mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_NONE);
    if (mbedtls_ssl_setup(&ssl_, &conf_) != 0)
        throw std::runtime_error("server setup");
    mbedtls_ssl_set_bio(&ssl_, this, send_cb, recv_cb, nullptr);
}

TestTLSServer::~TestTLSServer()
{
    // ssl_ refers to conf_, which refers to the two certificate chains, so they are released in
    // that order.
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
    mbedtls_x509_crt_free(&chain_);
    mbedtls_x509_crt_free(&client_ca_);
}

int TestTLSServer::step()
{
    if (handshake_done_)
        return 0;
    // mbedTLS clients label their hello record with their lowest version, and an mbedTLS
    // server refuses a record newer than its highest: it would answer a floor above its
    // range with its own alert and never let the client judge the version. Servers in the
    // field take any hello record version (RFC 5246, appendix E.1), so behave like them.
    if (!hello_seen_ && in.size() >= 3)
    {
        hello_seen_ = true;
        // Byte 2 of a record header is the minor version: with a highest minor of 1, a hello
        // labelled 3 is relabelled 1, and lower values stay. The handshake hash does not cover
        // record headers, so the Finished check still holds.
        in[2] = static_cast<unsigned char>(std::min<int>(in[2], max_minor_));
    }
    const int ret = mbedtls_ssl_handshake(&ssl_);
    if (ret == 0)
        handshake_done_ = true;
    return ret;
}

// The queue takes everything offered, so the server never has to wait to write.
int TestTLSServer::send_cb(void* ctx, const unsigned char* buf, std::size_t len)
{
    auto* self = static_cast<TestTLSServer*>(ctx);
    self->out.insert(self->out.end(), buf, buf + len);
    return static_cast<int>(len);
}

int TestTLSServer::recv_cb(void* ctx, unsigned char* buf, std::size_t len)
{
    auto* self = static_cast<TestTLSServer*>(ctx);
    // WANT_READ means "call again later"; returning 0 would look like a closed connection.
    if (self->in.empty())
        return MBEDTLS_ERR_SSL_WANT_READ;
    std::size_t n = 0;
    while (n < len && !self->in.empty())
    {
        buf[n++] = self->in.front();
        self->in.pop_front();
    }
    return static_cast<int>(n);
}

// A server error is recorded but does not end the loop, so its alert can still reach the client.
// If both sides stall, the rounds run out and the outcome has ok false and an empty error.
HandshakeOutcome drive(SSLAPI& client, TestTLSServer& server, int max_rounds)
{
    static const std::string ping = "ping from client";
    static const std::string pong = "pong from server";
    HandshakeOutcome outcome;
    bool ping_sent = false;
    bool pong_sent = false;
    std::string server_got;
    std::string client_got;
    try
    {
        client.start_handshake();
        for (int round = 0; round < max_rounds; ++round)
        {
            while (client.read_ciphertext_ready())
            {
                BufferPtr buf = client.read_ciphertext();
                server.in.insert(server.in.end(), buf->c_data(), buf->c_data() + buf->size());
            }
            if (!server.done())
                outcome.server_result = server.step();
            if (server.done() && !pong_sent)
            {
                // Records may arrive split (TLS 1.0 servers split CBC records 1/n-1).
                unsigned char got[64];
                // A negative result such as WANT_READ just means no data yet. Pieces add up over
                // the rounds until the whole ping is there.
                const int n = server.read(got, sizeof(got));
                if (n > 0)
                    server_got.append(reinterpret_cast<char*>(got), std::size_t(n));
                if (server_got == ping)
                {
                    server.write(reinterpret_cast<const unsigned char*>(pong.data()), pong.size());
                    pong_sent = true;
                }
            }
            if (!server.out.empty())
            {
                // A deque is not contiguous, so the bytes are copied into a vector before they are
                // wrapped in a buffer.
                std::vector<unsigned char> bytes(server.out.begin(), server.out.end());
                server.out.clear();
                client.write_ciphertext(BufferPtr(new BufferAllocated(bytes.data(), bytes.size(), 0)));
            }
            // Tried again each round until the client accepts the data; the ping then leaves as
            // ciphertext in the next round.
            if (!ping_sent)
                ping_sent = client.write_cleartext_unbuffered(ping.data(), ping.size()) > 0;
            unsigned char got[64];
            for (ssize_t n; (n = client.read_cleartext(got, sizeof(got))) > 0;)
                client_got.append(reinterpret_cast<char*>(got), std::size_t(n));
            if (client_got == pong)
            {
                outcome.ok = true;
                break;
            }
        }
    }
    catch (const ExceptionCode& e)
    {
        // This handler comes first to keep the error code beside the text; 0 stands for an
        // exception without one.
        outcome.error = e.what();
        outcome.error_code = e.code_defined() ? int(e.code()) : 0;
    }
    catch (const std::exception& e)
    {
        outcome.error = e.what();
    }
    outcome.details = client.ssl_handshake_details();
    return outcome;
}

} // namespace quor::test
