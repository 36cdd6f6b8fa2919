/*
 * Collects OpenSSL's queued errors as text and ties a connection to the peer name its certificate
 * must match.
 */
#include "wisko_base/tls.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace wisko_base::tls {

std::string take_errors(ErrorText form, std::string_view if_none) {
  std::string out;
  // Each call removes the oldest error of the current thread's queue, so the loop leaves it empty
  // and old errors can't be blamed on a later operation.
  while (unsigned long e = ERR_get_error()) {
    if (!out.empty()) out += "; ";
    if (form == ErrorText::full) {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      out += buf;
    } else {
      const char* reason = ERR_reason_error_string(e);
      out += reason ? std::string(reason) : "error " + std::to_string(e);
    }
  }
  return out.empty() ? std::string(if_none) : out;
}

// Call this before the handshake, which sends the name and checks the certificate. The parameters
// fetched here still belong to ssl and must not be freed.
bool expect_peer_name(SSL* ssl, const std::string& host, PeerNameRules rules) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (rules.no_partial_wildcards)
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  boost::system::error_code not_address;
  boost::asio::ip::make_address(host, not_address);
  // Server name indication carries names only, never addresses.
  if (!not_address) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  // A length of 0 makes OpenSSL measure the string itself.
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
}

}  // namespace wisko_base::tls
