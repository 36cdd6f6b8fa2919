#pragma once
// TLS 1.3 identity for QUIC: each endpoint presents a self-signed X.509 certificate carrying its
// Ed25519 key; the handshake's CertificateVerify proves possession. Peers are checked by key only.

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gnutls/gnutls.h>

#include "wisko_p2p/ids.hpp"

namespace wisko_p2p::detail {

struct CredentialsFree {
  void operator()(gnutls_certificate_credentials_t c) const {
    gnutls_certificate_free_credentials(c);
  }
};
using Credentials =
    std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CredentialsFree>;

struct SessionFree {
  void operator()(gnutls_session_t s) const { gnutls_deinit(s); }
};
using Session = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionFree>;

// Called during the handshake once the peer's certificate arrived; returns 0 to go on.
using VerifyFunction = int (*)(gnutls_session_t);

Result<Credentials> make_credentials(const SecretKey& key, VerifyFunction verify);

// A client session offering `alpn`, or a server session accepting `alpns` and requiring a client
// certificate; both configured for QUIC. `ptr` becomes the session pointer.
Result<Session> make_session(bool server, gnutls_certificate_credentials_t cred,
                             const std::vector<std::string>& alpns, void* ptr);

// The Ed25519 key of the peer's certificate.
Result<EndpointId> peer_key(gnutls_session_t session);

std::string selected_alpn(gnutls_session_t session);

}  // namespace wisko_p2p::detail
