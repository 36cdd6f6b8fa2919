/*
 * Builds a short-lived certificate authority and server certificates by running openssl through
 * the shell, then reads the results back as PEM text. Commands go through one runner, which
 * appends their output to openssl.log in the caller's folder. The folder is the shared state:
 * make_test_pki leaves ca.crt and ca.key there, so it must succeed before issue_test_identity is
 * called with the same folder.
 */
#include "fake_directory/test_pki.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace wisko_test {
namespace {

namespace fs = std::filesystem;

// Single quotes keep the shell from splitting or expanding the path: /tmp/a b becomes '/tmp/a b'.
std::string quoted(const fs::path& p) {
  std::string out(1, '\'');
  out.append(p.string());
  out.push_back('\'');
  return out;
}

wisko_base::Result<std::string> read_file(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return wisko_base::fail("cannot read " + p.string());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs each command in turn; the first failure ends the run.
wisko_base::Status run(std::initializer_list<std::string> commands, const fs::path& log) {
  for (const auto& command : commands) {
    // Appending keeps the output of earlier commands; 2>&1 comes after the file redirect so that
    // stderr lands in the log too.
    std::string line = command + " >>" + quoted(log) + " 2>&1";
    if (std::system(line.c_str()) != 0) return wisko_base::fail("failed: " + command);
  }
  return {};
}

// A P-256 key and a certificate for `san`, signed by the CA in `dir`.
wisko_base::Result<TlsIdentity> issue(const fs::path& dir, const std::string& name,
                                      const std::string& san, const fs::path& log) {
  auto key = dir / (name + ".key"), csr = dir / (name + ".csr"), crt = dir / (name + ".crt");
  auto ext = dir / (name + ".ext");
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(ext) << "subjectAltName=" << san
                     << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  // The first command makes the key and request, the second signs that request. -nodes leaves the
  // key unencrypted, so nothing prompts for a passphrase.
  auto made = run({"openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                   " -subj /CN=" +
                       name + " -keyout " + quoted(key) + " -out " + quoted(csr),
                   "openssl x509 -req -days 2 -in " + quoted(csr) + " -CA " +
                       quoted(dir / "ca.crt") + " -CAkey " + quoted(dir / "ca.key") +
                       " -CAcreateserial -extfile " + quoted(ext) + " -out " + quoted(crt)},
                  log);
  if (!made) return wisko_base::fail(made.error());
  TlsIdentity id;
  id.cert_pem = WISKO_TRY(read_file(crt));
  id.key_pem = WISKO_TRY(read_file(key));
  return id;
}

}  // namespace

wisko_base::Result<TestPki> make_test_pki(const fs::path& dir) {
  fs::create_directories(dir);
  auto log = dir / "openssl.log";
  TestPki pki;
  pki.ca_file = dir / "ca.crt";
  pki.ca_dir = dir / "cadir";
  fs::create_directories(pki.ca_dir);
  // The copy must precede the rehash, which makes hash-named links for the certificates it finds
  // in the folder.
  auto made = run({"openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                   " -days 2 -subj '/CN=Wisko Test CA' -keyout " +
                       quoted(dir / "ca.key") + " -out " + quoted(pki.ca_file),
                   "cp " + quoted(pki.ca_file) + " " + quoted(pki.ca_dir / "ca.pem"),
                   "openssl rehash " + quoted(pki.ca_dir)},
                  log);
  if (!made) return wisko_base::fail(made.error());
  pki.ca_pem = WISKO_TRY(read_file(pki.ca_file));
  pki.server = WISKO_TRY(issue(dir, "localhost", "DNS:localhost,IP:127.0.0.1", log));
  pki.wrong_name = WISKO_TRY(issue(dir, "elsewhere", "DNS:elsewhere.test", log));
  return pki;
}

wisko_base::Result<TlsIdentity> issue_test_identity(const fs::path& dir, const std::string& name,
                                                    const std::string& san) {
  return issue(dir, name, san, dir / "openssl.log");
}

}  // namespace wisko_test
