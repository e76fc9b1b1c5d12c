// Test certificates of the in-memory sessions, from the deterministic test PKI.
#include "tests/support/protocol/peer_pki.hpp"

#include <mbedtls/oid.h>
#include <mbedtls/x509.h>

namespace quor::test {

namespace {

// Builds the certificate set once and hands out the same copy through PeerPki::get(). Two
// self-signed CAs come first, then a server and a client certificate, both signed by the first CA,
// so a side that trusts only the second CA rejects them.
PeerPki make()
{
    const TestKey& ca_key = TestKey::get(TestKey::EC_P256, 0);
    const TestKey& other_ca_key = TestKey::get(TestKey::EC_P256, 1);
    // The index is a public constant so that tests can fetch the private key matching pki.server.
    const TestKey& server_key = TestKey::get(TestKey::EC_P256, PeerPki::SERVER_KEY);
    const TestKey& client_key = TestKey::get(TestKey::EC_P256, 3);

    CertTemplate ca_tmpl;
    ca_tmpl.ca = true;
    ca_tmpl.subject = "CN=Quor Peer CA";
    // With no issuer given and its own key as the signing key, the certificate is self-signed.
    const TestCert ca = make_cert(ca_tmpl, ca_key, nullptr, ca_key);
    ca_tmpl.subject = "CN=Unrelated CA";
    const TestCert other = make_cert(ca_tmpl, other_ca_key, nullptr, other_ca_key);

    CertTemplate server;
    server.subject = "CN=peer.test";
    server.serial = 10;
    server.key_usage = MBEDTLS_X509_KU_DIGITAL_SIGNATURE | MBEDTLS_X509_KU_KEY_AGREEMENT;
    server.eku_oids = {MBEDTLS_OID_SERVER_AUTH};
    CertTemplate client;
    client.subject = "CN=client";
    client.serial = 11;
    client.key_usage = MBEDTLS_X509_KU_DIGITAL_SIGNATURE;
    client.eku_oids = {MBEDTLS_OID_CLIENT_AUTH};

    PeerPki pki;
    pki.ca = ca;
    pki.server = make_cert(server, server_key, &ca, ca_key);
    pki.ca_pem = ca.pem;
    pki.other_ca_pem = other.pem;
    pki.server_cert_pem = pki.server.pem;
    pki.server_key_pem = server_key.private_pem();
    pki.client_cert_pem = make_cert(client, client_key, &ca, ca_key).pem;
    pki.client_key_pem = client_key.private_pem();
    return pki;
}

} // namespace

const PeerPki& PeerPki::get()
{
    // A function-local static is initialised on first use, even with several threads calling, and
    // the returned reference stays valid until the process exits.
    static const PeerPki pki = make();
    return pki;
}

} // namespace quor::test
