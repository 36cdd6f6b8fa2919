/*
 * Checks which server certificates the directory client accepts over TLS. A test CA and its server
 * certificates are made once for the suite, and each test starts a fake service with one of them
 * and requests /api/relays. The outermost error is the same for every refusal, so the tests look
 * into the error chain for the cause. They also count the requests the fake received, to show that
 * a refused connection carried none.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>

#include "fake_directory/fake_directory.hpp"
#include "fake_directory/run_task.hpp"
#include "fake_directory/test_pki.hpp"
#include "files/files.hpp"
#include "wisko_core/directory/client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wisko_core::directory;
using wisko_test::FakeDirectory;

class DirectoryTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new wisko_test::TempDir("directory-tls");
    // A failure is stored and not asserted, so afterwards exactly one of pki_ and problem_ is set.
    auto pki = wisko_test::make_test_pki(dir_->path());
    if (pki)
      pki_ = new wisko_test::TestPki(std::move(*pki));
    else
      problem_ = new std::string(pki.error().chain());
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so it does not matter which of pki_ and problem_ was
    // left unset.
    delete dir_;
    delete pki_;
    delete problem_;
  }
  void SetUp() override {
    // Skipping here keeps the test body from running, which is why the tests can use pki_ without
    // checking it.
    if (!pki_) GTEST_SKIP() << "cannot make a test CA with the openssl command: " << *problem_;
  }

  // The outermost text of GET /api/me against `fake`, or "<success>".
  std::string get_me(const FakeDirectory& fake, ClientOptions options = {}, std::string base = {}) {
    // An empty base means the fake's own URL. Passing another one reaches the same server under a
    // different host name, which changes what the certificate is checked against.
    auto client = DirectoryClient::create(io_.get_executor(), base.empty() ? fake.base_url() : base,
                                          std::nullopt, std::move(options))
                      .value();
    auto r = wisko_test::run_task(io_, client->call<Json>(Method::Get, "/api/relays"));
    if (r) return "<success>";
    // Written only on failure, so after a success it still holds the chain of an earlier call.
    last_chain_ = r.error().chain();
    return r.error().message();
  }

  static ClientOptions with_test_ca() {
    return ClientOptions{std::chrono::seconds(20), pki_->ca_pem};
  }

  static inline wisko_test::TempDir* dir_ = nullptr;
  static inline wisko_test::TestPki* pki_ = nullptr;
  static inline std::string* problem_ = nullptr;
  boost::asio::io_context io_;
  std::string last_chain_;
};

TEST_F(DirectoryTlsTest, OnlyTheBuiltInRootsAreTrusted) {
  auto fake = FakeDirectory::start(pki_->server);
  // The system's trust settings must have no effect, even when they name the server's CA.
  ::setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
  ::setenv("SSL_CERT_DIR", pki_->ca_dir.c_str(), 1);
  // The client is created inside get_me, after both variables were set, so it had the chance to
  // pick them up. They are unset again before the calls that must succeed, so those successes can
  // only come from the CA in the options.
  EXPECT_EQ(get_me(*fake), "calling /api/relays");
  EXPECT_NE(last_chain_.find("unable to get local issuer certificate"), std::string::npos)
      << last_chain_;
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  EXPECT_TRUE(fake->requests().empty());

  // Handed in by the test, the CA is trusted.
  EXPECT_EQ(get_me(*fake, with_test_ca()), "<success>");
  // The certificate has to cover both the address in the fake's own URL and the name localhost.
  EXPECT_EQ(get_me(*fake, with_test_ca(), "https://localhost:" + std::to_string(fake->port())),
            "<success>");
  // Just the two successful calls arrived; the refused one added nothing.
  EXPECT_EQ(fake->requests().size(), 2u);
}

TEST_F(DirectoryTlsTest, TheHostNameIsChecked) {
  auto fake = FakeDirectory::start(pki_->wrong_name);
  // The CA is trusted here, so the name in the certificate is what remains to cause the refusal.
  EXPECT_EQ(get_me(*fake, with_test_ca()), "calling /api/relays");
  // Addresses and DNS names are matched separately and give different messages, so each kind of
  // URL is tried once.
  EXPECT_NE(last_chain_.find("IP address mismatch"), std::string::npos) << last_chain_;
  EXPECT_EQ(get_me(*fake, with_test_ca(), "https://localhost:" + std::to_string(fake->port())),
            "calling /api/relays");
  EXPECT_NE(last_chain_.find("hostname mismatch"), std::string::npos) << last_chain_;
  EXPECT_TRUE(fake->requests().empty());
}

}  // namespace
