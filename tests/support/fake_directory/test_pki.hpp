#pragma once
// A throw-away certificate authority for TLS tests, made with the `openssl` command in a folder
// the test owns: the CA itself, a server certificate for 127.0.0.1 and "localhost", and one for
// another name (to see host name checks fail). Also a hashed CA folder for SSL_CERT_DIR.

#include <filesystem>
#include <string>

#include "fake_directory/fake_directory.hpp"
#include "wisko_base/error.hpp"

namespace wisko_test {

struct TestPki {
  std::string ca_pem;
  std::filesystem::path ca_file;  // the CA certificate alone, PEM
  std::filesystem::path ca_dir;   // a folder holding it under its OpenSSL hash name
  TlsIdentity server;             // subjectAltName DNS:localhost, IP:127.0.0.1
  TlsIdentity wrong_name;         // subjectAltName DNS:elsewhere.test
};

wisko_base::Result<TestPki> make_test_pki(const std::filesystem::path& dir);

// One more server certificate from the CA that `make_test_pki(dir)` made, for `san`
// ("IP:10.77.0.3", "DNS:relay.test").
wisko_base::Result<TlsIdentity> issue_test_identity(const std::filesystem::path& dir,
                                                    const std::string& name,
                                                    const std::string& san);

}  // namespace wisko_test
