/*
 * Gives each test an engine that touches nothing outside its own folder. The fixture makes the
 * folder and the fakes, parts() bundles them, create() starts an engine and lets its start settle,
 * and engine() also turns a failed start into a test failure. Engines made by one fixture share
 * the folder and the fakes, so a second one behaves like a later start of the program. Work on the
 * loop waits until the test runs io_.
 */
#pragma once
// An engine on a temporary data folder, with the recording shell and fake platform parts.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "wisko_base/log.hpp"
#include "wisko_desktop/engine/engine.hpp"
#include "wisko_desktop/engine/testing/recording_shell.hpp"
#include "wisko_desktop/platform/clock.hpp"
#include "wisko_desktop/platform/host_facts.hpp"
#include "wisko_desktop/platform/secret_store.hpp"

namespace wisko_desktop::engine::testing {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty has to check that the file exists.
inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& path, std::string_view text) {
  // The data folder may not exist yet when a test writes its file before making an engine.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type bits: a regular file with mode 0100600 gives 0600. A failed stat gives 0.
  return st.st_mode & 0777;
}

// The names in a folder, sorted.
inline std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  // With an error code, a missing folder gives an empty set instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// What the engine logs while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)) {
    wisko_base::log::add_sink(sink_);
    wisko_base::log::init("debug");
  }
  // The logger is shared by the whole process, so the sink must leave it before text_, which it
  // writes to, is destroyed.
  ~LogCapture() {
    wisko_base::log::remove_sink(sink_);
    wisko_base::log::init(wisko_base::log::kDefaultFilter);
  }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  spdlog::sink_ptr sink_;
};

class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "wisko-engine-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    data_dir_ = root_ / "data" / "com.talverdine.wisko";
    shell_ = std::make_shared<RecordingShell>(data_dir_);
    host_->downloads = root_ / "Downloads";
  }
  ~EngineFixture() override {
    // A cleanup that fails must not throw out of a destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  EngineParts parts(std::optional<std::string> api_base = std::string("https://dir.test")) {
    EngineParts p;
    p.shell = shell_;
    p.secrets = secrets_;
    p.host = host_;
    p.clock = clock_;
    // Notes the path instead of installing a recorder. It captures the fixture, which therefore
    // has to outlive the engine.
    p.install_crash_recorder = [this](const fs::path& file) { recorder_files_.push_back(file); };
    p.executor = io_.get_executor();
    p.env_api_base = std::move(api_base);
    return p;
  }

  Result<Engine::Created> create(
      std::optional<std::string> api_base = std::string("https://dir.test")) {
    auto made = Engine::create(parts(std::move(api_base)));
    if (made) {
      made->engine->wait_for_saves();  // the start's keychain read
      shell_->clear_emitted();
    }
    return made;
  }

  std::shared_ptr<Engine> engine(
      std::optional<std::string> api_base = std::string("https://dir.test")) {
    auto made = create(std::move(api_base));
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value; callers must
    // check for null.
    EXPECT_TRUE(made) << (made ? "" : made.error().chain());
    if (!made) return nullptr;
    return std::move(made->engine);
  }

  fs::path file(std::string_view name) const { return data_dir_ / name; }

  // Declared first and so destroyed last, after the other members here.
  boost::asio::io_context io_;
  fs::path root_;
  fs::path data_dir_;
  std::shared_ptr<RecordingShell> shell_;
  std::shared_ptr<platform::FakeSecretStore> secrets_ =
      std::make_shared<platform::FakeSecretStore>();
  std::shared_ptr<platform::FakeHostFacts> host_ = std::make_shared<platform::FakeHostFacts>();
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::vector<fs::path> recorder_files_;
};

}  // namespace wisko_desktop::engine::testing
