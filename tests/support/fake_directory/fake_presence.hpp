#pragma once
// The fake directory's "/api/ws" for presence-link tests: answers each upgrade request as the test
// scripted it (accept, refuse with 401, or read the request and never answer), and on the live
// connection sends text, binary, Ping and Close frames, drops the connection or stops reading, on
// the test's word. It records the frames the client sends (texts, Pongs, its Close) and the time
// of every upgrade request.
//
// Runs on the fake directory's thread; every method here may be called from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_directory/fake_directory.hpp"

namespace wisko_test {

class FakePresence {
 public:
  enum class Handshake { accept, refuse, stall };

  struct Frame {
    enum class Kind { text, pong, close };
    Kind kind;
    std::string data;
    std::chrono::steady_clock::time_point at;
  };

  // Installs itself as `directory`'s upgrade route.
  static std::shared_ptr<FakePresence> attach(FakeDirectory& directory);

  // How the coming upgrade requests are answered, in order; once used up, `fallback`.
  void script(Handshake how);
  void set_fallback(Handshake how);
  // An accepted upgrade is answered only after this wait (none at first): a slow handshake.
  void set_accept_delay(std::chrono::milliseconds delay);

  // On the newest live connection, waiting up to 5 s for one; false when there is none.
  bool send_text(std::string text);
  bool send_binary(std::string data);
  bool send_ping();
  bool send_close();
  // A Close frame, after which the service neither answers nor ends its side of the connection.
  bool send_close_and_hold();
  bool drop();       // closes the TCP connection without a Close frame
  bool go_silent();  // stops reading and writing; the connection stays open

  std::vector<Frame> received() const;
  std::vector<std::chrono::steady_clock::time_point> attempts() const;
  std::size_t accepted() const;
  bool live() const;  // a connection is up
  std::size_t count(Frame::Kind kind) const;
  // Waits until `ready()` holds, re-checked whenever the fake records something; false on time-out.
  bool wait_until(const std::function<bool()>& ready,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  struct Impl;

 private:
  explicit FakePresence(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace wisko_test
