/*
 * Finds, downloads and installs updates for a Linux program. check() fetches the feed and makes an
 * offer when its version is above the running one; the offer carries the whole entry as JSON,
 * which download() and install() read back and test through entry_of(). Both then run
 * check_package(), so the signature and the signed version are tested after the fetch and once
 * more before the program file is replaced. Options, running version, key and feed address are set
 * at construction, and these three calls change none of them.
 */
#include "wisko_desktop/updater/linux_updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>

#include "wisko_base/async.hpp"
#include "wisko_core/directory/client.hpp"
#include "wisko_desktop/config/config.hpp"
#include "wisko_desktop/platform/install_layout.hpp"
#include "wisko_desktop/platform/unique_fd.hpp"

namespace wisko_desktop::updater {

namespace {

namespace fs = std::filesystem;
using wisko_base::Error;
using wisko_base::fail;
using wisko_core::directory::ClientOptions;
using wisko_core::directory::DirectoryClient;
using wisko_desktop::platform::UniqueFd;

constexpr std::string_view kNoKey = "updates are turned off in this build";

std::string errno_text(int err) { return std::generic_category().message(err); }

// "<what>: " and the whole chain of the cause, so that the one text a user sees says why.
Error refusal(std::string_view what, const Error& cause) {
  return Error(std::string(what) + ": " + cause.chain());
}

ClientOptions client_options(std::chrono::milliseconds timeout, const std::string& roots) {
  ClientOptions o;
  o.timeout = timeout;
  o.extra_roots_pem = roots;
  return o;
}

// Writes `bytes` beside `program`, flushes them, and renames them over it with the program's
// permissions (executable at least by its owner). On any failure the program is untouched and
// the temporary file is gone.
Status replace_program(const fs::path& program, std::span<const std::uint8_t> bytes) {
  const std::string failed = "couldn't install the update";
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) {
    return fail(failed + ": " + program.string() + ": " + errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(failed + ": " + program.string() + " is not a file");
  fs::path dir = program.parent_path();
  std::string name = ".";
  name += program.filename().string();
  name += ".update-XXXXXX";
  // The temporary file has to be in the program's own folder, since rename cannot cross file
  // systems. For /opt/w/wisko the pattern is /opt/w/.wisko.update-XXXXXX, and mkstemp writes the
  // name it chose back into `temp`.
  std::string temp = (dir / name).string();
  UniqueFd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) {
    return fail(failed + ": cannot write in " + dir.string() + ": " + errno_text(errno));
  }
  bool renamed = false;
  // Covers each early return below; it must be set up before the first write that can fail.
  auto drop_temp = wisko_base::on_exit([&] {
    if (!renamed) ::unlink(temp.c_str());
  });

  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from `done`; a call interrupted by
  // a signal before it wrote anything is repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(failed + ": writing " + temp + ": " + errno_text(errno));
    done += static_cast<std::size_t>(n);
  }
  // mkstemp creates the file readable and writable by its owner alone, so the mode is copied from
  // the old program. 0644 becomes 0744, and the 0777 mask drops set-user-ID, set-group-ID and
  // sticky bits.
  if (::fchmod(fd.get(), (st.st_mode & 0777) | S_IXUSR) != 0) {
    return fail(failed + ": setting the mode of " + temp + ": " + errno_text(errno));
  }
  // The data must be on disk before the rename, or a crash could leave the program's name on an
  // empty or partial file.
  if (::fsync(fd.get()) != 0) return fail(failed + ": flushing " + temp + ": " + errno_text(errno));
  // Closed by hand because close can still report a write error, which a destructor could not
  // return.
  if (int err = fd.close(); err != 0) {
    return fail(failed + ": closing " + temp + ": " + errno_text(err));
  }
  if (::rename(temp.c_str(), program.c_str()) != 0) {
    return fail(failed + ": replacing " + program.string() + ": " + errno_text(errno));
  }
  renamed = true;
  // The rename itself reaches the disk with the folder; the new program is in place either way.
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return {};
}

// Whether a file can be made in `dir`, as an install makes one first: tried and undone at once.
bool can_write_in(const fs::path& dir) {
  // Making a real file also notices a read-only mount or an access list, which the folder's mode
  // bits would not show.
  std::string temp = (dir / ".wisko-write-check-XXXXXX").string();
  UniqueFd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) return false;
  ::unlink(temp.c_str());
  return true;
}

Result<fs::path> program_file(const fs::path& configured) {
  std::error_code ec;
  // Both branches give a path with links resolved, so the later rename replaces the real file and
  // not a link to it. canonical also fails when the configured file does not exist.
  fs::path path =
      configured.empty() ? fs::read_symlink("/proc/self/exe", ec) : fs::canonical(configured, ec);
  if (ec) {
    return fail("couldn't install the update: cannot find the program file: " + ec.message());
  }
  return path;
}

}  // namespace

UpdaterOptions configured_options() {
  UpdaterOptions o;
  o.feed_template = std::string(config::kUpdateFeed);
  o.public_key = std::string(config::kUpdatePublicKey);
  o.app_version = std::string(config::kAppVersion);
  return o;
}

Result<std::shared_ptr<LinuxUpdater>> LinuxUpdater::create(boost::asio::any_io_executor executor,
                                                           UpdaterOptions options) {
  auto version = Version::parse(options.app_version);
  if (!version) return fail("the application version " + options.app_version + " is malformed");
  // A malformed application version fails creation, but a missing or malformed key does not: the
  // error is kept in place of the key, and installable() returns it on each call.
  Result<PublicKey> key = options.public_key.empty()
                              ? Result<PublicKey>(fail(Error::Kind::Permanent, std::string(kNoKey)))
                              : parse_public_key_setting(options.public_key);
  return std::shared_ptr<LinuxUpdater>(
      new LinuxUpdater(std::move(executor), std::move(options), *version, std::move(key)));
}

// The feed address is built from the options_ member, because the parameter has been moved from by
// then. This needs options_ to be declared before feed_address_ in the class.
LinuxUpdater::LinuxUpdater(boost::asio::any_io_executor executor, UpdaterOptions options,
                           Version app_version, Result<PublicKey> key)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      app_version_(std::move(app_version)),
      key_(std::move(key)),
      feed_address_(feed_url(options_.feed_template, options_.target, options_.arch)) {}

// The gate for check(), download() and install(), the last two by way of entry_of(). The key is
// tested first, so code that runs after a success may dereference key_.
Status LinuxUpdater::installable() const {
  if (!key_) return fail(key_.error());
  // A program the user cannot replace (installed by a package manager) gets nothing fetched.
  // One that cannot be found is the install's to report.
  auto program = program_file(options_.program);
  if (program && platform::installed_entry(*program)) {
    // Root can write in /usr/bin, but a packaged program is still the package manager's.
    return fail(Error::Kind::Permanent,
                "updates come from the package manager that installed Wisko: " + program->string() +
                    " belongs to an installed package");
  }
  if (program && !can_write_in(program->parent_path())) {
    return fail(Error::Kind::Permanent,
                "updates come from the package manager that installed Wisko: it cannot write in " +
                    program->parent_path().string());
  }
  return {};
}

wisko_base::Task<Result<std::optional<engine::UpdateOffer>>> LinuxUpdater::check() {
  if (auto ok = installable(); !ok) co_return fail(std::move(ok.error()));
  auto client = client_options(options_.feed_timeout, options_.extra_roots_pem);
  auto body = co_await DirectoryClient::fetch(executor_, feed_address_, options_.max_feed_bytes,
                                              std::move(client));
  if (!body) co_return fail(refusal("couldn't read the update feed", body.error()));
  wisko_base::json::Limits limits{options_.max_feed_bytes, 16};
  auto json = wisko_base::json::parse(*body, limits);
  if (!json) co_return fail(refusal("the update feed is malformed", json.error()));
  auto entry = FeedEntry::from_json(*json);
  if (!entry) co_return fail(refusal("the update feed is malformed", entry.error()));
  auto version = Version::parse(entry->version);
  if (!version) {
    co_return fail("the update feed is malformed: \"" + entry->version + "\" is not a version");
  }
  std::optional<engine::UpdateOffer> offer;
  // An equal or lower version leaves the offer empty, which is still a success: when 0.2.26 runs,
  // a feed naming 0.2.26 gives no offer and one naming 0.2.27 does. The whole entry goes into the
  // offer, so the later steps need not read the feed again.
  if (*version > app_version_) offer = engine::UpdateOffer{entry->version, entry->to_json()};
  co_return offer;
}

// Tests the offer afresh, because download() and install() take whatever offer their caller
// passes. After a success key_ holds a key, the entry's version equals the offer's and is above
// the running one, and the signature parses and names that key. The signature has not been
// verified yet; check_package() does that.
Result<FeedEntry> LinuxUpdater::entry_of(const engine::UpdateOffer& offer) const {
  WISKO_TRY(installable());
  auto entry = FeedEntry::from_json(offer.descriptor);
  if (!entry) return fail(refusal("the update offer is malformed", entry.error()));
  if (entry->version != offer.version) return fail("the update offer is malformed");
  auto version = Version::parse(entry->version);
  if (!version)
    return fail("the update offer is malformed: \"" + entry->version + "\" is not a version");
  if (!(*version > app_version_)) {
    return fail("the update's version " + entry->version + " is not above this version, " +
                options_.app_version);
  }
  // A signature for another key is refused before anything is downloaded.
  auto signature = parse_signature(entry->signature);
  if (!signature) return fail(signature.error());
  if (signature->key_id != key_->key_id) return fail("the update is signed with another key");
  return entry;
}

Status LinuxUpdater::check_package(const FeedEntry& entry,
                                   const std::vector<std::uint8_t>& package) const {
  auto signature = WISKO_TRY(parse_signature(entry.signature));
  auto comment = WISKO_TRY(verify(package, signature, *key_));
  auto version = signed_version(comment);
  if (!version) return fail("the update's trusted comment names no version");
  // The feed itself is not signed: the signed version is what counts.
  if (*version != entry.version) {
    return fail("the update package is signed as version " + *version + ", not " + entry.version);
  }
  return {};
}

wisko_base::Task<Result<std::vector<std::uint8_t>>> LinuxUpdater::download(
    engine::UpdateOffer offer) {
  auto entry = entry_of(offer);
  if (!entry) co_return fail(std::move(entry.error()));
  auto client = client_options(options_.download_timeout, options_.extra_roots_pem);
  auto body = co_await DirectoryClient::fetch(executor_, entry->url, options_.max_package_bytes,
                                              std::move(client));
  if (!body) co_return fail(refusal("couldn't download the update", body.error()));
  std::vector<std::uint8_t> package(body->begin(), body->end());
  // The text copy is dropped before the signature check, so that a large package is not held twice
  // during it.
  body->clear();
  body->shrink_to_fit();
  auto checked = check_package(*entry, package);
  if (!checked) co_return fail(std::move(checked.error()));
  co_return package;
}

Status LinuxUpdater::install(const engine::UpdateOffer& offer,
                             const std::vector<std::uint8_t>& package) {
  auto entry = WISKO_TRY(entry_of(offer));
  // The fetch limits what download() returns, but here the package comes from the caller, so the
  // limit is applied again, before any hashing.
  if (package.size() > options_.max_package_bytes) {
    return fail("the update package is larger than " + std::to_string(options_.max_package_bytes) +
                " bytes");
  }
  // The bytes are checked again right before they are written: nothing unsigned reaches disk.
  WISKO_TRY(check_package(entry, package));
  auto program = WISKO_TRY(program_file(options_.program));
  return replace_program(program, package);
}

}  // namespace wisko_desktop::updater
