#pragma once
// The engine's state behind its public header: the fixed parts, the concerns that are classes of
// their own (the approval queue, the update state, the outbox with the share hand-over, the
// presence link's slot: each owns its lock and keeps its rules), and each smaller piece together
// with the mutex that guards it. The engine's own files and its tests include this; nothing else
// does.
//
// Lock order (as in engine.hpp): the settings lock before the cache lock, both before these
// mutexes and the classes' own; a stored file's write lock (`FileWrites`) before the lock of what
// it writes.

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "approval_queue.hpp"
#include "outbox.hpp"
#include "presence_slot.hpp"
#include "update_state.hpp"
#include "wisko_desktop/engine/engine.hpp"

namespace wisko_desktop::engine {

// A browser sign-in in progress: the pending id the link back must carry, and the PKCE verifier.
struct PendingAppLogin {
  std::string pending;
  std::string code_verifier;
};

struct Engine::State {
  // One write at a time of each stored file.
  struct FileWrites {
    std::mutex settings;  // settings.json
    std::mutex cache;     // cache.json
    std::mutex receipts;  // receipts.json
  };

  // The keychain half of the settings' saves, and the thread they run on.
  struct SaveThread {
    std::mutex queue_mutex;
    bool queued = false;  // under queue_mutex: a save waits to run
    // What the keychain holds as far as the engine knows: the token or none; nothing when that
    // is not known (it could not be read, or the last write failed). Only the save thread
    // touches it once the engine is built.
    std::optional<std::optional<SecretToken>> keychain;
    // The one ask for an unlock that a sign-in the person started grants to the keychain call
    // it makes first (its read, or the store of its token); taken by that call.
    std::atomic<bool> may_ask{false};
    // A read that may show the unlock prompt runs on a thread of its own (a prompt can keep it
    // for long, and a keyring that goes away meanwhile may keep it for good); one at a time.
    // `asking` and the generation of the latest are touched only on the save thread.
    bool asking = false;
    std::uint64_t asking_generation = 0;
    // The save thread: every save and every keychain read without a prompt.
    boost::asio::thread_pool thread{1};
  };

  struct Receipts {
    mutable std::mutex mutex;
    std::vector<ReceivedItem> items;
  };

  // Set once by `start`.
  struct Started {
    mutable std::mutex mutex;
    std::shared_ptr<wisko_core::Node> node;
    // The work after start has been started: by `start`, or by the keychain read that signed
    // the device in once the node ran.
    std::atomic<bool> work_after_start{false};
    // Nothing when the host cannot be watched.
    std::shared_ptr<platform::NetworkWatch> network_watch;
  };

  struct Reports {
    mutable std::mutex mutex;
    std::set<std::string> reported;  // transfer ids
  };

  struct StatusItem {
    mutable std::mutex mutex;
    std::shared_ptr<StatusEntry> item;
  };

  struct TrayShown {
    mutable std::mutex mutex;
    // The key last applied to the tray and when; the instant starts 5 s before construction.
    std::pair<std::string, std::chrono::steady_clock::time_point> last;
  };

  struct AppLogin {
    mutable std::mutex mutex;
    std::optional<PendingAppLogin> pending;
  };

  // Directory look-ups of unknown senders: how many run, and the budget for new ones (refilled
  // with time; it starts full).
  struct SenderLookups {
    std::mutex mutex;
    std::size_t running = 0;
    std::optional<std::pair<double, std::chrono::steady_clock::time_point>> budget;
  };

  State(EngineParts parts_in, std::filesystem::path data_dir_in,
        std::optional<std::optional<SecretToken>> keychain, std::vector<ReceivedItem> receipts_in,
        wisko_core::Identity identity_in, std::shared_ptr<DirectoryClient> client_in,
        wisko_core::EventSender events_in);

  // The fixed parts among the others, in the order they are built (and torn down in reverse).
  EngineParts parts;
  const std::filesystem::path data_dir;
  const std::filesystem::path settings_path;
  SaveThread saves;
  const wisko_core::Identity identity;
  const std::shared_ptr<DirectoryClient> client;
  FileWrites files;
  const wisko_core::EventSender events;
  Receipts receipts;
  Started started;
  PresenceSlot presence;
  Reports reports;
  StatusItem status_item;
  TrayShown tray;
  ApprovalQueue approvals;
  UpdateState update;
  AppLogin app_login;
  Outbox outbox;  // with the share hand-over
  SenderLookups lookups;

  // Bumped by every sign-in and sign-out: a directory answer asked for under an earlier session
  // is not applied.
  std::atomic<std::uint64_t> session_gen{0};
  // The number of the last state read for the windows.
  std::atomic<std::uint64_t> state_revision{0};
};

}  // namespace wisko_desktop::engine
