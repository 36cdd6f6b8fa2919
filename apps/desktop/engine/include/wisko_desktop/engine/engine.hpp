#pragma once
// The desktop application's central object. Exactly one exists per process: the shell builds it
// with `Engine::create` once its event loop runs, keeps it as shared state, and hands the
// receiving half of the node-event queue to the event pump. Every command, window and background
// task goes through it; it reaches the shell only through its `ShellPort`.
//
// Any thread: the settings and the cache sit behind read-write locks, the smaller pieces behind
// mutexes, each held only for a short read or update and never across a wait. Lock order: the
// settings lock before the cache lock, both before the mutexes; never the other way. A stored
// file's write lock (one write at a time) is taken before the lock of what it writes. The
// approval queue, the update state, the outbox with the share hand-over and the presence link's
// slot are classes of their own under src/ that own their locks; each smaller piece sits with its
// mutex in one struct named for its concern (`Engine::State`, in src/engine_private.hpp).
//
// The class is a map: each section names the file under src/ that holds its operations; the
// public operations come first, then the private ones under the same section names.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "wisko_base/async.hpp"
#include "wisko_base/error.hpp"
#include "wisko_core/authorizer.hpp"
#include "wisko_core/directory/client.hpp"
#include "wisko_core/directory/events.hpp"
#include "wisko_core/directory/presence.hpp"
#include "wisko_core/directory/signin.hpp"
#include "wisko_core/events.hpp"
#include "wisko_core/identity.hpp"
#include "wisko_core/node.hpp"
#include "wisko_desktop/config/config.hpp"
#include "wisko_desktop/engine/approvals.hpp"
#include "wisko_desktop/engine/contact_cache.hpp"
#include "wisko_desktop/engine/receipts.hpp"
#include "wisko_desktop/engine/settings.hpp"
#include "wisko_desktop/engine/shell_port.hpp"
#include "wisko_desktop/platform/clock.hpp"
#include "wisko_desktop/platform/host_facts.hpp"
#include "wisko_desktop/platform/secret_store.hpp"

namespace wisko_desktop::platform {
class NetworkWatch;
}

namespace wisko_desktop::engine {

using wisko_base::Status;
using wisko_core::directory::DirectoryClient;

// The engine's own version: shown in the settings window, carried by crash reports.
using config::kEngineVersion;

struct UiState;
struct UiTransfer;

// The self-update's state: the update check writes it, the state the user sees reads it, the
// restart after an update takes `downloaded`.
struct UpdateInfo {
  std::optional<std::string> ready;  // version of a downloaded update waiting for a restart
  bool checking = false;
  std::optional<std::string> error;  // of the last failed check
  // The error is a lasting state of this installation (the updater refused for good): no later
  // check runs in this process.
  bool off = false;
  struct Downloaded {
    UpdateOffer offer;
    std::vector<std::uint8_t> package;
  };
  std::optional<Downloaded> downloaded;
};

// What the engine is built from. The shell passes the real parts; tests pass fakes.
struct EngineParts {
  std::shared_ptr<ShellPort> shell;
  std::shared_ptr<platform::SecretStore> secrets;
  std::shared_ptr<const platform::HostFacts> host;
  std::shared_ptr<platform::Clock> clock;
  // Installs the process-wide crash recorder for the given report file.
  std::function<void(const std::filesystem::path&)> install_crash_recorder;
  // Where the directory client and the event queue run.
  boost::asio::any_io_executor executor;
  // The default `api_base` when settings.json has none (`api_base_from_environment()` in the
  // application); nothing gives the built-in address.
  std::optional<std::string> env_api_base;
  // Tests only: further trusted roots for the directory client.
  wisko_core::directory::ClientOptions client_options;
  // Tests only: changes the node's configuration after `Engine::start` built it (no local
  // discovery on the machine's network, shorter pauses).
  std::function<void(wisko_core::NodeConfig&)> adjust_node_config;
  // How long the directory still shows reachable after a network change while the fresh
  // presence link connects.
  std::chrono::milliseconds relink_grace{5000};
  // How long a keychain read that may show the unlock prompt is waited for: the keychain's own
  // time-out and a margin. Past it the state says the keychain did not answer, whatever the call
  // still does.
  std::chrono::milliseconds keychain_answer_limit{40'000};
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  struct Created {
    std::shared_ptr<Engine> engine;
    wisko_core::EventReceiver events;  // for the event pump
  };

  // ---- The engine's parts, settings, cache and receipts: engine.cpp ----
  // Builds the engine: the data folder, the crash recorder, settings.json, receipts.json,
  // cache.json, identity.key, the directory client and the event queue, in that order. The
  // keychain is not read here: the read (without a prompt) is handed to the save thread, and
  // until it settles the settings hold no token and say it is being read (`token_reading`);
  // `wait_for_saves` waits for it too. Fails
  // with "app data dir" (on the shell's error) when there is no data folder, with the file
  // system's text when it cannot be made, with the identity's error ("identity.key is
  // malformed") and when the directory client cannot be built. Call it once, from the shell's
  // main thread, before any engine task runs.
  static Result<Created> create(EngineParts parts);

  // Lets the saves asked for run, and ends the watch of the host's network.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Fixed parts.
  const std::filesystem::path& data_dir() const;
  const std::filesystem::path& settings_path() const;
  const wisko_core::Identity& identity() const;
  // This device's endpoint id, 64 lowercase hexadecimal characters.
  std::string endpoint_id() const;
  const std::shared_ptr<DirectoryClient>& client() const;
  ShellPort& shell() const;
  platform::Clock& clock() const;
  // A sending half of the node-event queue, for the node.
  const wisko_core::EventSender& events() const;

  // Settings: a copy, a read under the read lock, or a change under the write lock (follow a
  // change with `save_settings`).
  Settings settings() const;
  template <class F>
  auto read_settings(F&& f) const {
    std::shared_lock lock(settings_.mutex);
    return std::forward<F>(f)(static_cast<const Settings&>(settings_.value));
  }
  template <class F>
  auto write_settings(F&& f) {
    std::unique_lock lock(settings_.mutex);
    return std::forward<F>(f)(settings_.value);
  }
  // Writes the settings file (one write at a time, each of the settings as they are then) and
  // hands the secret store's token to the engine's own save thread, so that no caller (the
  // shell's main thread least of all) waits for the keychain (a locked one answers within its
  // time-out). The keychain steps run one at a time in the order asked, each writing the token
  // as it is when it runs, and only when it differs from what the keychain is known to hold. A
  // failure is logged as "saving settings: " and the whole chain, and the settings in memory
  // stay.
  void save_settings();
  // Saves like `save_settings` and completes once that save has run: the keychain step's
  // outcome. `rewrite_token` writes the keychain even when it is known to hold that token
  // already (sign-out: whatever else put an item there, none may stay).
  wisko_base::Task<Status> save_settings_and_wait(bool rewrite_token = false);
  // Blocks until the keychain step of every save asked for so far, and the start's read of the
  // keychain, have run. Not from the save thread.
  void wait_for_saves();
  // Reads the keychain again, letting it show its unlock prompt once, when the token is not known
  // (the keychain was locked or could not be read): the person's "try again". The read runs on a
  // thread of its own; meanwhile the state says it is being read, and once it answers, or
  // `keychain_answer_limit` passes without an answer, the state says what it found. Returns at
  // once; nothing while such a read is under way.
  void unlock_keychain();
  // The same, only when the start's read found the keychain locked: the shell calls it once its
  // window or tray icon is up, so that no unlock prompt comes before them.
  void unlock_keychain_if_locked();
  // The setting commands: each changes its setting under the write lock, saves, and emits
  // "wisko://state". A folder that is nothing or empty returns to the default (the download
  // folder) or to none (a contact's folder). `set_autostart` records the switch the shell has
  // already made.
  void set_download_dir(std::optional<std::string> path);
  void set_contact_folder(const std::string& user_id, std::optional<std::string> path);
  void set_notifications(bool enabled);
  void set_autostart(bool enabled);
  // This device's name: the one the user set, else the one derived from the host; never empty.
  std::string device_name() const;
  // The folder received files go to when no contact folder applies: the `download_dir` setting
  // when it is an absolute path, else "Wisko" in the user's Downloads folder. Never relative;
  // fails only when the user has no home folder.
  Result<std::filesystem::path> download_dir() const;

  // The account and contact cache: a read under the read lock, or a change under the write lock.
  template <class F>
  auto read_cache(F&& f) const {
    std::shared_lock lock(cache_.mutex);
    return std::forward<F>(f)(static_cast<const Cache&>(cache_.value));
  }
  template <class F>
  auto write_cache(F&& f) {
    std::unique_lock lock(cache_.mutex);
    return std::forward<F>(f)(cache_.value);
  }
  // Writes the cached profile and contacts to cache.json, whole or not at all, one write at a
  // time. Failures are ignored: the cache in memory is what counts while the program runs.
  // Never call it while holding the cache lock.
  void save_contact_cache();

  // Receipts, newest first.
  std::vector<ReceivedItem> receipts() const;
  // Records the receipt of a receiving transfer that has just completed and writes
  // receipts.json (a failure to write is ignored). Nothing when none of its destination paths
  // exists and it has no destination folder.
  void record_receipt(const wisko_core::TransferSnapshot& snapshot);

  // Uploads the crash report a previous run left in last-panic.txt and deletes the file once the
  // directory took it; any failure keeps the file for a later start. Logs nothing.
  wisko_base::Task<void> report_last_panic();

  // The background work that follows a start while signed in, each step after the one before:
  // the crash report, the account and contact refresh, the device name, the push token, and
  // the presence link. A failing step does not stop the later ones.
  wisko_base::Task<void> work_after_start();

  // ---- Start and the node: engine_start.cpp ----
  // Asks the directory for the relay list (a non-empty one is stored), starts the node once per
  // process, then emits the state, shows the first-run notice and, while signed in, starts the
  // work after start without waiting for it. Fails with the node's error, or with "node already
  // started" on a second call (the first node keeps running).
  wisko_base::Task<Status> start();
  // The node once `start` has stored it; empty before.
  std::shared_ptr<wisko_core::Node> node() const;
  // The node's transfer with this id, while the node lists it; empty before the node starts.
  std::optional<wisko_core::TransferSnapshot> transfer(std::string_view id) const;

  // ---- The node's events: engine_events.cpp ----
  // One event from the node-event queue; never fails towards the pump.
  wisko_base::Task<void> handle_event(wisko_core::Event event);

  // ---- Sending files and the node's transfers: engine_send.cpp ----
  // Sends files or folders (paths or "file://" URLs) to one device; returns the transfer id.
  // Fails with "engine not ready", "bad device id", "<path> not found" or the node's error, and
  // then sends nothing. While signed in, the directory knocks on the device until the transfer
  // moves or ends.
  wisko_base::Task<Result<std::string>> send_files(std::vector<std::string> paths,
                                                   std::string device_id);
  // Cancels the node's transfer of that id (read as `wisko_core::parse_hex16` reads it): true when
  // the node knew it, false before the node starts. Fails with "bad id".
  Result<bool> cancel_transfer(std::string_view id) const;
  // Forgets the node's finished transfers (none before the node starts) and emits the state.
  void clear_finished();

  // ---- Incoming offers: engine_offers.cpp ----
  // The node's authorizer: holds the engine weakly. Only the user's own devices and accepted
  // contacts' devices may send; a device the cache does not trust is asked about at the
  // directory, at most once a minute.
  std::shared_ptr<wisko_core::Authorizer> make_authorizer();
  // For a device that may send: the owner's user id and whether it is one of the user's own.
  // Nothing for devices not known, or known by name only (pending or blocked contacts).
  std::optional<std::pair<std::string, bool>> lookup_device(std::string_view endpoint_id) const;
  // The drop-window key and title for a sending device, when it is known: "device:<id>" and
  // the device's name for an own device, "contact:<user id>" and the owner's name otherwise.
  std::optional<std::pair<std::string, std::string>> target_for_peer(
      std::string_view endpoint_id) const;

  // ---- The approval queue: engine_approvals.cpp ----
  // Answers a waiting offer and removes it. True when the answer reached a waiting receive
  // session; false when none waits for that id (the approval, if any, is removed then), or for a
  // value that is no verdict. Accepting also switches on automatic acceptance for that contact.
  bool resolve_approval(std::string_view transfer_id, wisko_core::Verdict verdict);
  // Removes the approval of a transfer that ended; its session sees the channel dropped.
  void forget_approval(std::string_view transfer_id);
  // Saves and tells the directory only when the switch changed; emits the state always.
  void set_auto_accept(std::string user_id, bool enabled);
  // The waiting offers, in arrival order.
  std::vector<UiApproval> approval_infos() const;

  // ---- Notifications: engine_notifications.cpp ----
  void notify(std::string title, std::string body);
  void notify_transfer(std::string_view transfer_id, std::string_view peer, std::string title,
                       std::string body, bool actionable);
  bool notif_allowed(std::string_view category) const;
  void notification_setup(bool incoming, bool results, bool requests);
  void notify_first_launch();

  // ---- The state the user sees: engine_state.cpp ----
  UiState ui_state() const;
  std::vector<UiTransfer> ui_transfers() const;
  // Emits "wisko://state" with `ui_state`, and "wisko://transfers" with `ui_transfers`; a
  // failure to emit is ignored.
  void emit_state() const;
  void emit_transfers() const;
  // The owner's display name and the device's name for an endpoint id text.
  std::pair<std::string, std::string> peer_names(std::string_view peer) const;
  // The text naming a peer in transfer notifications.
  std::string peer_display(std::string_view peer) const;

  // ---- The tray icon and the update restart: engine_tray.cpp ----
  void update_tray();
  void set_status_item(std::shared_ptr<StatusEntry> item);
  // Does not return on success: the application restarts.
  Status restart_to_update();

  // ---- Self-update: engine_update.cpp ----
  // The version of an update downloaded and ready, nothing when up to date, or the error.
  // `quiet` suppresses the "Update ready" notification.
  wisko_base::Task<Result<std::optional<std::string>>> check_updates(bool quiet);
  UpdateInfo update_info() const;

  // ---- Sign-in: engine_signin.cpp ----
  wisko_base::Task<Result<wisko_core::directory::DeviceAuthStarted>> login_start();
  wisko_base::Task<Result<bool>> login_poll(std::string device_code);
  wisko_base::Task<Result<wisko_core::directory::AppAuthStarted>> login_start_app();
  wisko_base::Task<void> apply_login(wisko_core::directory::DeviceAuthResult result);
  wisko_base::Task<void> handle_deep_link(std::string url);

  // ---- Account refresh, sync and sign-out: engine_account.cpp ----
  wisko_base::Task<void> refresh();
  wisko_base::Task<void> refresh_me();
  wisko_base::Task<void> refresh_contacts();
  wisko_base::Task<void> do_logout(bool remote);
  wisko_base::Task<void> sync_device_name();
  wisko_base::Task<void> sync_push_token();

  // ---- Presence: engine_presence.cpp ----
  // Returns the new link's generation.
  std::uint64_t start_presence();
  void paused();
  wisko_base::Task<void> resumed();
  wisko_base::Task<void> handle_directory_event(wisko_core::directory::DirectoryEvent event);
  // The host's network changed: the node hears of it first (its new address reaches the
  // directory through its address events), the keychain is read again when it could not be
  // (never with a prompt) and, signed in, a fresh link replaces the running one and the account
  // is fetched again; signed out, the link pauses. `start` watches the host for these once the
  // node runs.
  wisko_base::Task<void> network_changed();

  // ---- Contact and device commands: engine_contacts.cpp ----
  wisko_base::Task<Status> contact_action(std::string user_id, std::string action);
  wisko_base::Task<Status> contact_request(std::string email, std::optional<std::string> note);
  wisko_base::Task<Status> remove_device(std::string device_id);
  wisko_base::Task<Status> set_device_name(std::string name);

  // ---- Targets, the share hand-over and the outbox: engine_targets.cpp ----
  // The address to dial a device at: its stored address when that belongs to the device, else
  // the bare id; plus every configured relay that parses. Fails with "bad device id".
  Result<wisko_p2p::EndpointAddr> addr_for(std::string_view device_id) const;
  // "device:<id>" gives the id as it is; "user:<user id>" the contact's first online device,
  // else its first device. Nothing for anything else.
  std::optional<std::string> device_for_target(std::string_view target) const;
  // Sends every handed-over item to the target in one transfer. The items' folders go once the
  // transfer ends (or at once when the send is refused). Fails with "that recipient has no
  // device to send to", or with the send's failure.
  wisko_base::Task<Status> share_send(std::string target);
  void share_discard();
  // Deletes the folders kept for a transfer that ended.
  void clear_outbox(std::string_view transfer_id);

  // ---- Reports: engine_reports.cpp ----
  // Reports a finished transfer to the directory once per transfer id, start and final status,
  // only while signed in, never again after a failure. Waits for the directory at most a few
  // seconds; a slower answer is left to finish on its own.
  wisko_base::Task<void> report(wisko_core::TransferSnapshot snapshot);

 private:
  // ---- The engine's parts, settings, cache and receipts: engine.cpp ----
  // The file part and then the token part of a save; on the save thread.
  Status write_settings_file(const Settings& settings) const;
  Status write_token(const Settings& settings, bool rewrite);
  // The file part, in the caller.
  void save_settings_file();
  // The keychain part of a save of the settings as they are now; on the save thread.
  Status run_save(bool rewrite_token = false);
  // Runs `work` on the save thread and completes when it has; cancellation does not reach it.
  wisko_base::Task<void> on_save_thread(std::function<void()> work);
  // Reads the keychain again when it could not be read before (nothing is known of the token):
  // a token found then is applied, and the state emitted. True when one was applied. Only a
  // sign-in the person started passes `ask`, which lets this read, or else the store of the
  // sign-in's token, ask the person to unlock the keychain, once.
  wisko_base::Task<bool> reread_keychain(platform::Unlock unlock);
  // On the save thread: the start's keychain read, or the move of a token found in the settings
  // file into the keychain.
  void read_keychain_at_start(std::optional<SecretToken> from_file);
  // On the save thread: applies what a keychain read found while the token is unknown; a token
  // (or none) is applied and the state emitted; a failure is kept as locked or unreadable.
  void settle_keychain_read(Result<std::optional<SecretToken>> read);
  // `unlock_keychain` and `unlock_keychain_if_locked`.
  void ask_keychain(bool only_if_locked);
  // On the save thread: the end of the asking read `generation`, its answer or its time-out.
  void end_asking(std::uint64_t generation, Result<std::optional<SecretToken>> read);
  // Starts the work after start when the node runs and the device is signed in, once.
  void start_work_after_start();

  // ---- Incoming offers: engine_offers.cpp ----
  friend class DesktopAuthorizer;

  // ---- The approval queue: engine_approvals.cpp ----
  friend struct ApprovalTimer;
  // Records a waiting offer from a contact, tells the user and starts its reminder and expiry;
  // the session waits on the receiver.
  wisko_base::OneShotReceiver<wisko_core::Verdict> ask_user(const wisko_core::OfferSummary& offer,
                                                            const std::string& user_id);
  // Removes the approval `serial` (and no later one for the same transfer) when it still waits.
  void drop_approval(const std::string& transfer_id, std::uint64_t serial);

  // ---- Self-update: engine_update.cpp ----
  // When the updater tells, without the network, that no update can come in this run, that is
  // the state from the start on (as after a first check that found it).
  void note_updates_off();

  // ---- Sign-in: engine_signin.cpp ----
  void emit_notice(std::string_view text);
  // `reread_keychain`, and the work after start when that signed the device in.
  wisko_base::Task<void> reread_before_sign_in();

  // ---- Presence: engine_presence.cpp ----
  // Takes the running link's token out of its slot and cancels it.
  void stop_presence();
  // After a link replaced on a network change: the directory shows offline when that link has
  // not connected within `grace`.
  static wisko_base::Task<void> relink_grace(std::weak_ptr<Engine> engine, std::uint64_t generation,
                                             std::chrono::milliseconds grace);
  // Starts the task that hands every change of the host's network to `network_changed`.
  void watch_network();
  static wisko_base::Task<void> network_task(std::weak_ptr<Engine> engine,
                                             std::shared_ptr<platform::NetworkWatch> watch);
  // Every unfinished send to a device that came online dials the newest address known for it.
  wisko_base::Task<void> wake_device(std::shared_ptr<wisko_core::Node> node, std::string device_id);
  static wisko_base::Task<void> presence_task(std::weak_ptr<Engine> engine,
                                              wisko_core::directory::DirectoryEventReceiver events,
                                              std::uint64_t generation);
  // One event; `generation` is the link's, nothing for an event not from a link.
  wisko_base::Task<void> handle_link_event(wisko_core::directory::DirectoryEvent event,
                                           std::optional<std::uint64_t> generation);

  // ---- Targets, the share hand-over and the outbox: engine_targets.cpp ----
  // The address the directory holds for the device now, with the configured relays; nothing
  // when it holds none of that device's own or cannot be asked.
  wisko_base::Task<std::optional<wisko_p2p::EndpointAddr>> directory_addr_for(
      const wisko_p2p::EndpointId& device);

  // ---- The engine's state: src/engine_private.hpp ----
  struct State;

  Engine(EngineParts parts, std::filesystem::path data_dir, Settings settings,
         std::optional<std::optional<SecretToken>> keychain, Cache cache,
         std::vector<ReceivedItem> receipts, wisko_core::Identity identity,
         std::shared_ptr<DirectoryClient> client, wisko_core::EventSender events);

  // The settings and the account cache, each with its read-write lock: here, where the
  // templates above reach them.
  struct SettingsStore {
    mutable std::shared_mutex mutex;
    Settings value;
  };
  struct CacheStore {
    mutable std::shared_mutex mutex;
    Cache value;
  };
  SettingsStore settings_;
  CacheStore cache_;
  // Everything else: the fixed parts, and each smaller piece with its mutex.
  const std::unique_ptr<State> state_;

  // Tests put a node where the start would, and reach the concern classes.
  friend struct EngineTestAccess;
};

// Beside the class. engine_start.cpp: the relays the node reaches, from the stored (or fetched)
// relay list: the entries that parse as relay URLs, in order; a list in which none parses counts as
// empty, which gives the public relays when they are allowed and none otherwise.
wisko_core::RelayChoice relay_choice(const std::vector<std::string>& relays,
                                     bool allow_public_relays);

// engine_events.cpp: the one consumer of the node-event queue: hands each event to
// `handle_event`, one after the other in queue order, until the queue closes (never, while the
// engine lives).
wisko_base::Task<void> event_pump(std::shared_ptr<Engine> engine, wisko_core::EventReceiver events);

}  // namespace wisko_desktop::engine
