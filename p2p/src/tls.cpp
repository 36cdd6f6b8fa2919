/*
 * Turns an Ed25519 key into GnuTLS credentials, sets up QUIC sessions that use them, and reads the
 * peer's key back out of a session. `make_credentials` comes first, since `make_session` needs its
 * result; `peer_key` and `selected_alpn` then read what the handshake left in the session. Raw
 * GnuTLS handles go into owning pointers right after they are created, so that the early returns
 * on errors release them.
 */
#include "tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <ctime>

namespace wisko_p2p::detail {

namespace {

// AES-128-GCM first: ChaCha20 in this GnuTLS is several times slower.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:"
    "+SIGN-EDDSA-ED25519";

tl::unexpected<wisko_base::Error> tls_fail(const char* what, int rv) {
  return wisko_base::fail(std::string(what) + ": " + gnutls_strerror(rv));
}

struct PrivkeyFree {
  void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
struct CrtFree {
  void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
struct PubkeyFree {
  void operator()(gnutls_pubkey_t k) const { gnutls_pubkey_deinit(k); }
};

}  // namespace

// The steps build on each other: the key is imported, a certificate is made and signed with it,
// and both are loaded into the credentials.
Result<Credentials> make_credentials(const SecretKey& key, VerifyFunction verify) {
  gnutls_x509_privkey_t raw_key;
  if (int rv = gnutls_x509_privkey_init(&raw_key); rv < 0) return tls_fail("key", rv);
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, PrivkeyFree> pkey(raw_key);
  auto seed = key.bytes();
  auto pub = key.public_key().bytes();
  gnutls_datum_t x{pub.data(), static_cast<unsigned>(pub.size())};
  gnutls_datum_t k{seed.data(), static_cast<unsigned>(seed.size())};
  int rv =
      gnutls_x509_privkey_import_ecc_raw(pkey.get(), GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  // Wiped before `rv` is looked at, so that a failed import clears the seed too.
  sodium_memzero(seed.data(), seed.size());
  if (rv < 0) return tls_fail("importing key", rv);

  gnutls_x509_crt_t raw_crt;
  if (rv = gnutls_x509_crt_init(&raw_crt); rv < 0) return tls_fail("certificate", rv);
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtFree> crt(raw_crt);
  std::uint8_t serial[16];
  randombytes_buf(serial, sizeof serial);
  // A DER integer is signed, and a set top bit would make the serial negative: 0x9c becomes 0x1c.
  serial[0] &= 0x7f;
  const std::string cn = key.public_key().to_hex();
  // The chain stops at the first failure with its code in `rv`. Signing must stay last because the
  // signature covers the fields set before it. The certificate is passed as its own issuer, and
  // its start lies 86400 seconds, one day, in the past, so a clock up to a day behind still finds
  // it valid.
  if ((rv = gnutls_x509_crt_set_version(crt.get(), 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt.get(), std::time(nullptr) - 86400)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt.get(),
                                                GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                          cn.size())) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt.get(), pkey.get())) < 0 ||
      (rv = gnutls_x509_crt_sign2(crt.get(), crt.get(), pkey.get(), GNUTLS_DIG_SHA512, 0)) < 0)
    return tls_fail("making certificate", rv);

  gnutls_certificate_credentials_t raw_cred;
  if (rv = gnutls_certificate_allocate_credentials(&raw_cred); rv < 0)
    return tls_fail("credentials", rv);
  Credentials cred(raw_cred);
  gnutls_x509_crt_t list[1] = {crt.get()};
  if (rv = gnutls_certificate_set_x509_key(cred.get(), list, 1, pkey.get()); rv < 0)
    return tls_fail("loading certificate", rv);
  gnutls_certificate_set_verify_function(cred.get(), verify);
  return cred;
}

Result<Session> make_session(bool server, gnutls_certificate_credentials_t cred,
                             const std::vector<std::string>& alpns, void* ptr) {
  gnutls_session_t raw;
  // The flag keeps a server from sending session tickets by itself after the handshake.
  int rv = gnutls_init(&raw, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_AUTO_SEND_TICKET);
  if (rv < 0) return tls_fail("TLS session", rv);
  Session s(raw);
  if ((rv = gnutls_priority_set_direct(s.get(), kPriority, nullptr)) < 0)
    return tls_fail("TLS priority", rv);
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s.get())
              : ngtcp2_crypto_gnutls_configure_client_session(s.get());
  // The ngtcp2 helpers report failure as a nonzero value and not as a GnuTLS code, so there is no
  // GnuTLS error text to add.
  if (rv != 0) return wisko_base::fail("configuring the TLS session for QUIC");
  // The handshake callbacks that ngtcp2 installed find their connection through this pointer,
  // which they read as an ngtcp2_crypto_conn_ref.
  gnutls_session_set_ptr(s.get(), ptr);
  // GnuTLS keeps only a pointer to the credentials, so `cred` must outlive the session.
  if ((rv = gnutls_credentials_set(s.get(), GNUTLS_CRD_CERTIFICATE, cred)) < 0)
    return tls_fail("TLS credentials", rv);
  if (server) gnutls_certificate_server_set_request(s.get(), GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                      static_cast<unsigned>(a.size())});
  // With the mandatory flag the handshake fails when the two sides share no protocol, instead of
  // going on without one.
  if ((rv = gnutls_alpn_set_protocols(s.get(), protos.data(), protos.size(),
                                      GNUTLS_ALPN_MANDATORY)) < 0)
    return tls_fail("ALPN", rv);
  return s;
}

Result<EndpointId> peer_key(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509)
    return wisko_base::fail("peer certificate is not X.509");
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  // The first entry is the peer's own certificate. The list belongs to the session and is not
  // freed here.
  if (!certs || n == 0) return wisko_base::fail("peer sent no certificate");
  gnutls_pubkey_t raw;
  if (int rv = gnutls_pubkey_init(&raw); rv < 0) return tls_fail("public key", rv);
  std::unique_ptr<std::remove_pointer_t<gnutls_pubkey_t>, PubkeyFree> pk(raw);
  if (int rv = gnutls_pubkey_import_x509_raw(pk.get(), &certs[0], GNUTLS_X509_FMT_DER, 0); rv < 0)
    return tls_fail("peer certificate", rv);
  if (gnutls_pubkey_get_pk_algorithm(pk.get(), nullptr) != GNUTLS_PK_EDDSA_ED25519)
    return wisko_base::fail("peer key is not Ed25519");
  gnutls_ecc_curve_t curve;
  gnutls_datum_t x{};
  // The flag asks for the key without a leading zero byte, which would fail the length check
  // below.
  if (int rv =
          gnutls_pubkey_export_ecc_raw2(pk.get(), &curve, &x, nullptr, GNUTLS_EXPORT_FLAG_NO_LZ);
      rv < 0)
    return tls_fail("peer key", rv);
  EndpointId::Bytes bytes{};
  // The result is kept in `ok` rather than returned at once, because `x.data` was allocated by
  // GnuTLS and must be freed on both paths. The copy runs only when the sizes agree.
  bool ok = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == bytes.size();
  if (ok) std::copy(x.data, x.data + x.size, bytes.begin());
  gnutls_free(x.data);
  if (!ok) return wisko_base::fail("peer key is not Ed25519");
  return EndpointId::from_bytes(bytes);
}

// Gives an empty string when no protocol was agreed on. The bytes are copied because `d` points
// into the session's memory.
std::string selected_alpn(gnutls_session_t session) {
  gnutls_datum_t d{};
  if (gnutls_alpn_get_selected_protocol(session, &d) < 0) return {};
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

}  // namespace wisko_p2p::detail
