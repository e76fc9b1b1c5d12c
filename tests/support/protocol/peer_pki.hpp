// The certificates of in-memory sessions: one CA, a server certificate for the test
// peer, a client certificate, and a second CA that signed neither (for trust failures).
#pragma once

#include <string>

#include "tests/support/tls/test_pki.hpp"

namespace quor::test {

struct PeerPki
{
    TestCert ca;
    TestCert server; // its key is TestKey::get(TestKey::EC_P256, SERVER_KEY)
    static constexpr int SERVER_KEY = 2;
    std::string ca_pem;
    std::string other_ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;
    std::string client_cert_pem;
    std::string client_key_pem;

    // Made once per process (key generation is slow).
    static const PeerPki& get();
};

} // namespace quor::test
