#pragma once
// OpenSSL seams every TLS client here shares: the text of OpenSSL's error queue and the set-up
// that makes a connection check the peer's name. Any thread may call them; OpenSSL's error queue
// is per thread, so each reads and empties the calling thread's queue. They never fail by
// themselves: what OpenSSL refuses is reported as false plus the queue's text.

#include <openssl/ssl.h>

#include <string>
#include <string_view>

namespace wisko_base::tls {

// How each queued error is written.
enum class ErrorText {
  full,    // OpenSSL's own line, "error:0A000086:SSL routines::certificate verify failed"
  reason,  // the reason alone, "certificate verify failed" ("error <code>" when it has none)
};

// Empties the calling thread's error queue into one text, oldest first, joined by "; ";
// `if_none` when the queue was empty.
std::string take_errors(ErrorText form = ErrorText::full, std::string_view if_none = {});

struct PeerNameRules {
  // Refuses a certificate whose wildcard covers only part of a label ("w*.example.org").
  bool no_partial_wildcards = false;
};

// Makes the client connection `ssl` accept only a certificate naming `host`: an IP address
// (without brackets) is matched as an address and sent without server name indication; a name is
// sent as server name indication and matched as a DNS name. False when OpenSSL refused; the
// reason is then in the error queue (`take_errors`).
bool expect_peer_name(SSL* ssl, const std::string& host, PeerNameRules rules = {});

}  // namespace wisko_base::tls
