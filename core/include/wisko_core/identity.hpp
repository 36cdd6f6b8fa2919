#pragma once
// This device's identity: the node's Ed25519 secret key, kept in `identity.key` in the
// application data folder. The key file is created once and never rewritten.

#include <filesystem>

#include "wisko_base/error.hpp"
#include "wisko_p2p/ids.hpp"

namespace wisko_core {

struct Identity {
  wisko_p2p::SecretKey secret_key;
  std::filesystem::path path;  // the key file

  // Creates `data_dir` when missing, then reads its `identity.key`, or, when there is none,
  // draws a new key and stores it as 64 lowercase hexadecimal characters (mode 0600). A
  // malformed key file is an error and stays as it is. Blocking: call it before the event loop
  // runs or from the pool for blocking work.
  static wisko_base::Result<Identity> load_or_create(const std::filesystem::path& data_dir);
};

}  // namespace wisko_core
