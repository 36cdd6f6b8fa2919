#pragma once
// The self-update facility on Linux: the engine's `Updater` over a signed feed.
//
//   check     reads the feed at the configured address (the directory client's HTTP rules:
//             built-in roots, plain http only for loopback, no redirects, a size cap) and offers
//             its version when it is above the configured application version.
//   download  fetches the package (capped) into memory and checks its minisign signature
//             against the build's key: the key id, the signature, the trusted comment and the
//             version that comment carries. Nothing is written.
//   install   checks the package again, writes it beside the program file, flushes it to disk
//             and renames it over the program, executable. A failure leaves the program as it
//             was and nothing beside it, so a later install can try again.
// Every operation is refused, as a lasting state (an error of kind Permanent), when this build
// carries no key ("updates are turned off in this build") and when the program's folder cannot
// be written (a package manager installed it, and its updates come from there): both are known
// before anything is fetched. Any thread; check and download run in the
// caller's task, install blocks on the disk.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "wisko_desktop/engine/shell_port.hpp"
#include "wisko_desktop/updater/feed.hpp"
#include "wisko_desktop/updater/minisign.hpp"
#include "wisko_desktop/updater/version.hpp"

namespace wisko_desktop::updater {

using wisko_base::Status;

struct UpdaterOptions {
  // The address template, "{{target}}" and "{{arch}}" still in it.
  std::string feed_template;
  std::string target = "linux";
  std::string arch = std::string(build_arch());
  // The standard base64 of the minisign public-key text; empty refuses every update.
  std::string public_key;
  // The running application's version, which an update must be above.
  std::string app_version;
  // The program file an install replaces; empty: the running program.
  std::filesystem::path program;
  std::uint64_t max_feed_bytes = 64 * 1024;
  std::uint64_t max_package_bytes = 256ull * 1024 * 1024;
  std::chrono::milliseconds feed_timeout = std::chrono::seconds(20);
  std::chrono::milliseconds download_timeout = std::chrono::minutes(10);
  // Tests only: further trusted roots (PEM) beside the built-in list.
  std::string extra_roots_pem;
};

// The options of this build: its feed, key and version.
UpdaterOptions configured_options();

class LinuxUpdater : public engine::Updater {
 public:
  // Fails only when the configured application version is not a version.
  static Result<std::shared_ptr<LinuxUpdater>> create(boost::asio::any_io_executor executor,
                                                      UpdaterOptions options);

  // The feed's address for this platform.
  const std::string& feed_address() const { return feed_address_; }

  wisko_base::Task<Result<std::optional<engine::UpdateOffer>>> check() override;
  wisko_base::Task<Result<std::vector<std::uint8_t>>> download(engine::UpdateOffer offer) override;
  Status install(const engine::UpdateOffer& offer,
                 const std::vector<std::uint8_t>& package) override;

 private:
  LinuxUpdater(boost::asio::any_io_executor executor, UpdaterOptions options, Version app_version,
               Result<PublicKey> key);
  // Whether updates can be installed here at all.
  Status installable() const;
  Status available() const override { return installable(); }
  // The feed entry behind an offer, its version above the application's, and its signature.
  Result<FeedEntry> entry_of(const engine::UpdateOffer& offer) const;
  // The checks of a downloaded package against its entry.
  Status check_package(const FeedEntry& entry, const std::vector<std::uint8_t>& package) const;

  const boost::asio::any_io_executor executor_;
  const UpdaterOptions options_;
  const Version app_version_;
  const Result<PublicKey> key_;  // the refusal text when there is no usable key
  const std::string feed_address_;
};

}  // namespace wisko_desktop::updater
