/*
 * Checks two TLS helpers on real OpenSSL objects, without any connection. The first test puts
 * errors on the queue itself and compares the text that comes back; the second sets an expected
 * peer on a fresh SSL for each row and reads the settings back from it.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>

#include "wisko_base/tls.hpp"

namespace {

using wisko_base::tls::ErrorText;

TEST(TlsErrorsTest, EmptiesTheQueueInEitherForm) {
  // Without these strings OpenSSL has no words for the reason code, and the expected texts could
  // not match.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);  // as any TLS context does
  // The queue belongs to the thread and may still hold errors from earlier calls, which would show
  // up in the first result.
  ERR_clear_error();
  EXPECT_EQ(wisko_base::tls::take_errors(), "");
  EXPECT_EQ(wisko_base::tls::take_errors(ErrorText::reason, "unknown error"), "unknown error");

  struct Case {
    const char* name;
    ErrorText form;
    const char* expected;
  } cases[] = {
      {"full", ErrorText::full,
       "error:0A000086:SSL routines::certificate verify failed; "
       "error:0A000086:SSL routines::certificate verify failed"},
      {"reason", ErrorText::reason, "certificate verify failed; certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Raised twice to show that equal errors are both reported, oldest first, and joined with ";
    // ".
    ERR_raise(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED);
    ERR_raise(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED);
    EXPECT_EQ(wisko_base::tls::take_errors(c.form), c.expected);
    // Peeking removes nothing, so this proves take_errors did the emptying; the next row depends
    // on it.
    EXPECT_EQ(ERR_peek_error(), 0u);  // emptied
  }
}

// Server name indication carries DNS names only, so an address must go to the verify parameters as
// an IP instead.
TEST(TlsPeerNameTest, NamesGetServerNameIndicationAddressesDoNot) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  ASSERT_TRUE(ctx);
  struct Case {
    const char* name;
    const char* host;
    // Also tells which check is expected: the verify parameters hold an IP just when this is
    // false.
    bool sni;
    bool no_partial_wildcards;
  } cases[] = {
      {"name", "r.example", true, false},
      {"name, whole-label wildcards only", "r.example", true, true},
      {"IPv4", "192.0.2.7", false, false},
      {"IPv6", "2001:db8::1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
    ASSERT_TRUE(ssl);
    ASSERT_TRUE(wisko_base::tls::expect_peer_name(ssl.get(), c.host, {c.no_partial_wildcards}));
    const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    if (c.sni) {
      ASSERT_NE(sni, nullptr);
      EXPECT_STREQ(sni, c.host);
    } else {
      EXPECT_EQ(sni, nullptr);
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    EXPECT_EQ((X509_VERIFY_PARAM_get_hostflags(param) & X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS) != 0,
              c.no_partial_wildcards);
    // Unlike the borrowed param, this string is a copy the caller must free. It is null for names,
    // which OPENSSL_free accepts.
    char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
    EXPECT_EQ(ip != nullptr, !c.sni);
    OPENSSL_free(ip);
  }
}

}  // namespace
