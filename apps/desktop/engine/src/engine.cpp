#include "wisko_desktop/engine/engine.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine_private.hpp"
#include "wisko_base/log.hpp"
#include "wisko_base/signal_stack.hpp"
#include "wisko_desktop/platform/crash_recorder.hpp"
#include "wisko_desktop/platform/data_folder.hpp"
#include "wisko_desktop/platform/network_watch.hpp"
#include "wisko_desktop/platform/text.hpp"

namespace wisko_desktop::engine {

namespace fs = std::filesystem;
using wisko_base::fail;

namespace {

constexpr std::size_t kMaxSettingsBytes = 1 << 20;
constexpr std::size_t kMaxStoredBytes = 16 << 20;  // receipts.json, cache.json

const wisko_base::log::Logger& logger() {
  static const wisko_base::log::Logger log("wisko_desktop_lib::engine");
  return log;
}

// A stored file that does not parse is replaced at the next write; the user may still want what
// it held, so a copy stays beside it. The parser's text is not logged: it can quote the file.
void keep_aside(const fs::path& path, std::string_view bytes) {
  fs::path copy = path;
  copy += ".bad";
  auto written = platform::write_file_whole(copy, bytes);
  if (written) {
    logger().warn("{} is not valid; starting without it, a copy is kept at {}", path.string(),
                  copy.string());
  } else {
    logger().warn("{} is not valid; starting without it, and no copy could be kept: {}",
                  path.string(), written.error().chain());
  }
}

// The text of a stored file, or nothing when it is missing, unreadable or too large (logged
// then, except when it is simply missing).
std::optional<std::string> read_stored(const fs::path& path, std::size_t limit) {
  auto bytes = platform::read_file_bounded(path, limit);
  if (!bytes) {
    logger().warn("{} could not be read; starting without it: {}", path.string(),
                  bytes.error().chain());
    return std::nullopt;
  }
  return std::move(*bytes);
}

// The settings, and a token found in the settings file, which the keychain read at start moves
// to the keychain.
struct Loaded {
  Settings settings;
  std::optional<SecretToken> from_file;
};

Loaded load_settings(const fs::path& path, const Settings& defaults) {
  std::optional<SettingsFile> file;
  if (auto bytes = read_stored(path, kMaxSettingsBytes)) {
    auto parsed = parse_settings(*bytes, defaults);
    if (parsed) {
      file = std::move(*parsed);
    } else {
      // The copy is a plain file: a token the broken file still holds stays out of it.
      keep_aside(path, without_token_values(*bytes));
    }
  }
  Loaded out{file ? std::move(file->settings) : defaults, std::nullopt};
  if (file && file->token) {
    // A token from an older file is used for this run at once; the save thread moves it.
    out.settings.token = file->token;
    out.from_file = std::move(file->token);
    return out;
  }
  // The keychain is read on the save thread, never in the start's caller: a locked one may show
  // its unlock prompt and keep the call waiting. Until it answers, nothing is known of the token.
  out.settings.token_unknown = true;
  out.settings.token_reading = true;
  return out;
}

wisko_base::Task<void> run_work_after_start(std::shared_ptr<Engine> engine) {
  co_await engine->work_after_start();
}

bool same_token(const std::optional<SecretToken>& a, const std::optional<SecretToken>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->reveal() == b->reveal();
}

// receipts.json or cache.json as `parse` reads it; empty when missing, unreadable or not valid.
template <class T>
T load_stored(const fs::path& path, Result<T> (*parse)(std::string_view)) {
  auto bytes = read_stored(path, kMaxStoredBytes);
  if (!bytes) return {};
  auto parsed = parse(*bytes);
  if (!parsed) {
    keep_aside(path, *bytes);
    return {};
  }
  return std::move(*parsed);
}

}  // namespace

Result<Engine::Created> Engine::create(EngineParts parts) {
  fs::path data_dir = WISKO_TRY_CTX(parts.shell->app_data_dir(), "app data dir");
  if (parts.install_crash_recorder) parts.install_crash_recorder(data_dir / "last-panic.txt");
  if (auto made = platform::create_private_dir(data_dir); !made) {
    return fail(wisko_base::Error(made.error().root_cause()));
  }

  auto [settings, from_file] =
      load_settings(data_dir / "settings.json", Settings::defaults(parts.env_api_base));
  std::vector<ReceivedItem> receipts = load_stored(data_dir / "receipts.json", parse_receipts);
  Cache cache = cache_from(load_stored(data_dir / "cache.json", parse_cache));

  auto identity = WISKO_TRY(wisko_core::Identity::load_or_create(data_dir));
  auto client = WISKO_TRY(DirectoryClient::create(parts.executor, settings.api_base, settings.token,
                                                  parts.client_options));
  auto [sender, receiver] =
      wisko_core::event_queue(parts.executor, wisko_core::kEventQueueCapacity);

  std::shared_ptr<Engine> engine(new Engine(
      std::move(parts), std::move(data_dir), std::move(settings), std::nullopt, std::move(cache),
      std::move(receipts), std::move(identity), std::move(client), std::move(sender)));
  boost::asio::post(engine->state_->saves.thread,
                    [e = engine.get(), token = std::move(from_file)]() mutable {
                      e->read_keychain_at_start(std::move(token));
                    });
  return Created{std::move(engine), std::move(receiver)};
}

Engine::State::State(EngineParts parts_in, fs::path data_dir_in,
                     std::optional<std::optional<SecretToken>> keychain,
                     std::vector<ReceivedItem> receipts_in, wisko_core::Identity identity_in,
                     std::shared_ptr<DirectoryClient> client_in, wisko_core::EventSender events_in)
    : parts(std::move(parts_in)),
      data_dir(std::move(data_dir_in)),
      settings_path(data_dir / "settings.json"),
      identity(std::move(identity_in)),
      client(std::move(client_in)),
      events(std::move(events_in)) {
  saves.keychain = std::move(keychain);
  // A stack overflow in a save is then recorded too.
  wisko_base::give_pool_threads_signal_stacks(saves.thread, 1);
  receipts.items = std::move(receipts_in);
  tray.last = {{}, parts.clock->now() - std::chrono::seconds(5)};
}

Engine::Engine(EngineParts parts, fs::path data_dir, Settings settings,
               std::optional<std::optional<SecretToken>> keychain, Cache cache,
               std::vector<ReceivedItem> receipts, wisko_core::Identity identity,
               std::shared_ptr<DirectoryClient> client, wisko_core::EventSender events)
    : state_(std::make_unique<State>(std::move(parts), std::move(data_dir), std::move(keychain),
                                     std::move(receipts), std::move(identity), std::move(client),
                                     std::move(events))) {
  settings_.value = std::move(settings);
  cache_.value = std::move(cache);
}

Engine::~Engine() {
  // The saves asked for still run: what the user changed last is not lost.
  state_->saves.thread.join();
  if (state_->started.network_watch) state_->started.network_watch->close();
}

const fs::path& Engine::data_dir() const { return state_->data_dir; }
const fs::path& Engine::settings_path() const { return state_->settings_path; }
const wisko_core::Identity& Engine::identity() const { return state_->identity; }
std::string Engine::endpoint_id() const {
  return state_->identity.secret_key.public_key().to_hex();
}
const std::shared_ptr<DirectoryClient>& Engine::client() const { return state_->client; }
ShellPort& Engine::shell() const { return *state_->parts.shell; }
platform::Clock& Engine::clock() const { return *state_->parts.clock; }
const wisko_core::EventSender& Engine::events() const { return state_->events; }

Settings Engine::settings() const {
  std::shared_lock lock(settings_.mutex);
  return settings_.value;
}

Status Engine::write_settings_file(const Settings& settings) const {
  if (auto made = platform::create_private_dir(state_->settings_path.parent_path()); !made) {
    return fail(wisko_base::Error(made.error().root_cause()));
  }
  return wisko_base::with_context(
      platform::write_file_whole(state_->settings_path, settings.to_file_text()),
      "writing settings");
}

Status Engine::write_token(const Settings& settings, bool rewrite) {
  // A token that could not be read at start is not known to be absent.
  if (!settings.token && settings.token_unknown) return {};
  // Every save would otherwise rewrite the item, and a locked keychain asks to be unlocked.
  if (!rewrite && state_->saves.keychain && same_token(*state_->saves.keychain, settings.token))
    return {};
  // A sign-in the person started may ask for an unlock once; a save of anything else never.
  const platform::Unlock unlock =
      state_->saves.may_ask.exchange(false) ? platform::Unlock::ask : platform::Unlock::never;
  Status done = settings.token ? state_->parts.secrets->store(*settings.token, unlock)
                               : state_->parts.secrets->remove();
  if (done) {
    state_->saves.keychain.emplace(settings.token);
  } else {
    state_->saves.keychain
        .reset();  // a failed write may have changed anything: the next save tries again
  }
  return wisko_base::with_context(std::move(done), "writing settings");
}

void Engine::save_settings_file() {
  std::lock_guard one_at_a_time(state_->files.settings);
  Settings copy = settings();
  auto file = write_settings_file(copy);
  if (!file) logger().warn("saving settings: {}", file.error().chain());
}

Status Engine::run_save(bool rewrite_token) {
  {
    std::lock_guard lock(state_->saves.queue_mutex);
    state_->saves.queued = false;
  }
  Settings copy = settings();
  auto token = write_token(copy, rewrite_token);
  if (!token) logger().warn("saving settings: {}", token.error().chain());
  return token;
}

void Engine::save_settings() {
  // The file is written here: a local write, and what a caller may read back at once. The
  // keychain, which can wait for an unlock prompt, is left to the save thread.
  save_settings_file();
  {
    std::lock_guard lock(state_->saves.queue_mutex);
    // A keychain step that has not started yet writes this change too.
    if (state_->saves.queued) return;
    state_->saves.queued = true;
  }
  boost::asio::post(state_->saves.thread, [this] { (void)run_save(); });
}

wisko_base::Task<void> Engine::on_save_thread(std::function<void()> work) {
  // Built in a local (the g++ 12 rule in base/async.hpp).
  auto task = [](std::function<void()> w) -> wisko_base::Task<void> {
    w();
    co_return;
  }(std::move(work));
  // A cancel passed on would be thrown on the save thread.
  co_await boost::asio::co_spawn(state_->saves.thread.get_executor(), std::move(task),
                                 boost::asio::bind_cancellation_slot(
                                     boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

wisko_base::Task<Status> Engine::save_settings_and_wait(bool rewrite_token) {
  save_settings_file();
  Status token;
  // The work and its task are named locals (the g++ 12 rule in base/async.hpp).
  std::function<void()> work = [&] { token = run_save(rewrite_token); };
  auto saving = on_save_thread(std::move(work));
  co_await std::move(saving);
  co_return token;
}

void Engine::wait_for_saves() {
  std::promise<void> done;
  auto ran = done.get_future();
  boost::asio::post(state_->saves.thread, [&done] { done.set_value(); });
  ran.wait();
}

void Engine::read_keychain_at_start(std::optional<SecretToken> from_file) {
  if (from_file) {
    // Should either step fail, the token is still used for this run and the file stays as it
    // was. Nothing may ask here: the start's windows may not be up yet.
    auto stored = state_->parts.secrets->store(*from_file, platform::Unlock::never);
    if (!stored) {
      logger().warn("the sign-in token could not be moved to the secret store: {}",
                    stored.error().chain());
      return;
    }
    state_->saves.keychain.emplace(std::move(from_file));
    save_settings_file();
    return;
  }
  settle_keychain_read(state_->parts.secrets->load(platform::Unlock::never));
}

void Engine::settle_keychain_read(Result<std::optional<SecretToken>> read) {
  if (!read) {
    const bool locked = read.error().message() == platform::kKeychainLocked;
    bool changed = write_settings([&](Settings& s) {
      if (!s.token_unknown) return false;
      s.token_reading = false;
      s.token_locked = locked;
      return true;
    });
    if (!changed) return;
    logger().warn("the secret store could not be read; signed out for now: {}",
                  read.error().chain());
    emit_state();
    return;
  }
  state_->saves.keychain.emplace(*read);
  // Settled meanwhile by a sign-in or a sign-out.
  bool applied = write_settings([&](Settings& s) {
    if (!s.token_unknown) return false;
    s.set_token(*read);
    return true;
  });
  if (!applied) return;
  if (*read) {
    logger().info("signed in with the token the secret store holds");
    state_->client->set_token(*read);
  }
  emit_state();
  if (*read) start_work_after_start();
}

void Engine::start_work_after_start() {
  if (!node()) return;  // `start` does it once the node runs
  if (!read_settings([](const Settings& s) { return s.token.has_value(); })) return;
  if (state_->started.work_after_start.exchange(true)) return;
  // Built in a local (the g++ 12 rule in base/async.hpp).
  auto task = run_work_after_start(shared_from_this());
  boost::asio::co_spawn(state_->parts.executor, std::move(task), boost::asio::detached);
}

void Engine::unlock_keychain() { ask_keychain(false); }
void Engine::unlock_keychain_if_locked() { ask_keychain(true); }

void Engine::ask_keychain(bool only_if_locked) {
  // Behind the start's read on the save thread, so that what it found is known here.
  boost::asio::post(state_->saves.thread, [this, only_if_locked] {
    if (state_->saves.asking) return;
    bool go = write_settings([&](Settings& s) {
      if (!s.token_unknown || s.token_reading) return false;
      if (only_if_locked && !s.token_locked) return false;
      s.token_reading = true;
      return true;
    });
    if (!go) return;
    state_->saves.asking = true;
    const std::uint64_t generation = ++state_->saves.asking_generation;
    emit_state();
    std::weak_ptr<Engine> weak = weak_from_this();
    // The store and the engine's hold on it outlive a call that never returns.
    std::thread([weak, generation, store = state_->parts.secrets] {
      auto read = store->load(platform::Unlock::ask);
      if (auto e = weak.lock()) {
        boost::asio::post(e->state_->saves.thread,
                          [raw = e.get(), generation, read = std::move(read)]() mutable {
                            raw->end_asking(generation, std::move(read));
                          });
      }
    }).detach();
    auto timer = std::make_shared<boost::asio::steady_timer>(state_->parts.executor,
                                                             state_->parts.keychain_answer_limit);
    const auto limit = state_->parts.keychain_answer_limit;
    timer->async_wait([timer, weak, generation, limit](const boost::system::error_code&) {
      auto e = weak.lock();
      if (!e) return;
      boost::asio::post(e->state_->saves.thread, [raw = e.get(), generation, limit] {
        raw->end_asking(generation, fail("reading the keychain: no answer within " +
                                         std::to_string(limit.count()) + " ms"));
      });
    });
  });
}

void Engine::end_asking(std::uint64_t generation, Result<std::optional<SecretToken>> read) {
  if (generation == state_->saves.asking_generation && state_->saves.asking) {
    state_->saves.asking = false;
  } else if (!read) {
    return;  // the other end of a read already settled it
  }
  // A token that arrives after the time-out still signs the device in.
  settle_keychain_read(std::move(read));
}

wisko_base::Task<bool> Engine::reread_keychain(platform::Unlock unlock) {
  // One ask for the sign-in the person started: this read, or else the store that ends it.
  if (unlock == platform::Unlock::ask) state_->saves.may_ask = true;
  // A read under way settles it.
  if (!read_settings([](const Settings& s) { return s.token_unknown && !s.token_reading; }))
    co_return false;
  std::optional<std::optional<SecretToken>> read;
  bool locked_changed = false;
  std::function<void()> work = [&] {
    // Settled meanwhile by a sign-in, a sign-out or another read.
    if (!read_settings([](const Settings& s) { return s.token_unknown && !s.token_reading; }))
      return;
    auto loaded = state_->parts.secrets->load(
        state_->saves.may_ask.exchange(false) ? platform::Unlock::ask : platform::Unlock::never);
    if (!loaded) {
      logger().debug("the secret store still cannot be read: {}", loaded.error().chain());
      const bool locked = loaded.error().message() == platform::kKeychainLocked;
      locked_changed = write_settings([&](Settings& s) {
        if (!s.token_unknown || s.token_reading || s.token_locked == locked) return false;
        s.token_locked = locked;
        return true;
      });
      return;
    }
    state_->saves.keychain.emplace(*loaded);
    read.emplace(std::move(*loaded));
  };
  auto reading = on_save_thread(std::move(work));
  co_await std::move(reading);
  if (locked_changed) emit_state();
  if (!read) co_return false;
  bool applied = write_settings([&](Settings& s) {
    if (!s.token_unknown) return false;
    s.set_token(*read);
    return s.token.has_value();
  });
  if (!applied) co_return false;
  logger().info("the secret store could be read now; signed in with the token it holds");
  state_->client->set_token(*read);
  emit_state();
  co_return true;
}

namespace {

// A folder setting: nothing or the empty text is none.
std::optional<std::string> folder_or_none(std::optional<std::string> path) {
  if (path && path->empty()) return std::nullopt;
  return path;
}

}  // namespace

void Engine::set_download_dir(std::optional<std::string> path) {
  path = folder_or_none(std::move(path));
  write_settings([&](Settings& s) { s.download_dir = std::move(path); });
  save_settings();
  emit_state();
}

void Engine::set_contact_folder(const std::string& user_id, std::optional<std::string> path) {
  path = folder_or_none(std::move(path));
  write_settings([&](Settings& s) {
    if (path) {
      s.contact_folders[user_id] = std::move(*path);
    } else {
      s.contact_folders.erase(user_id);
    }
  });
  save_settings();
  emit_state();
}

void Engine::set_notifications(bool enabled) {
  write_settings([&](Settings& s) { s.notifications = enabled; });
  save_settings();
  emit_state();
}

void Engine::set_autostart(bool enabled) {
  write_settings([&](Settings& s) { s.autostart = enabled; });
  save_settings();
  emit_state();
}

std::string Engine::device_name() const {
  auto set_name = read_settings([](const Settings& s) { return s.device_name; });
  return platform::device_name_for(set_name, *state_->parts.host);
}

Result<fs::path> Engine::download_dir() const {
  auto set_dir = read_settings([](const Settings& s) { return s.download_dir; });
  // A relative folder would land files wherever the process happens to run.
  if (set_dir && set_dir->find('\0') == std::string::npos) {
    fs::path dir(*set_dir);
    if (dir.is_absolute()) return dir;
  }
  auto downloads = WISKO_TRY(state_->parts.host->downloads_folder());
  return downloads / "Wisko";
}

void Engine::save_contact_cache() {
  std::lock_guard one_at_a_time(state_->files.cache);
  std::string text = read_cache([](const Cache& c) { return cache_to_text(c.me, c.contacts); });
  (void)platform::write_file_whole(state_->data_dir / "cache.json", text);
}

std::vector<ReceivedItem> Engine::receipts() const {
  std::lock_guard lock(state_->receipts.mutex);
  return state_->receipts.items;
}

void Engine::record_receipt(const wisko_core::TransferSnapshot& snapshot) {
  std::vector<std::string> paths;
  for (const auto& p : snapshot.dest_paths) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (!ec && fs::exists(st)) paths.push_back(p);
  }
  if (paths.empty()) {
    if (!snapshot.dest_dir) return;
    paths.push_back(*snapshot.dest_dir);
  }

  // One of the user's own devices goes by its name, not "You".
  auto [name, device] = peer_names(snapshot.peer);
  std::string from = name == "You" ? std::move(device) : std::move(name);

  auto since_epoch = state_->parts.clock->wall_now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  ReceivedItem item{paths.front(),
                    std::move(paths),
                    snapshot.root_name,
                    std::move(from),
                    seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0,
                    snapshot.total_bytes,
                    snapshot.total_files};

  // One write at a time, each with the list as it stood after its own recording.
  std::lock_guard one_at_a_time(state_->files.receipts);
  std::string text;
  {
    std::lock_guard lock(state_->receipts.mutex);
    add_receipt(state_->receipts.items, std::move(item));
    text = receipts_to_text(state_->receipts.items);
  }
  (void)platform::write_file_whole(state_->data_dir / "receipts.json", text);
}

wisko_base::Task<void> Engine::report_last_panic() {
  fs::path path = state_->data_dir / "last-panic.txt";
  auto text = platform::read_last_panic(path);
  if (!text) co_return;
  std::string message(platform::trim_whitespace(*text));
  auto sent =
      co_await state_->client->report_panic(std::string(kEngineVersion), std::move(message));
  if (sent) platform::remove_last_panic(path);
}

wisko_base::Task<void> Engine::work_after_start() {
  co_await report_last_panic();
  co_await refresh();
  co_await sync_device_name();
  co_await sync_push_token();
  start_presence();
}

}  // namespace wisko_desktop::engine
