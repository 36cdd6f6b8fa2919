#pragma once
// One request to the test hook of the hooked desktop program: "<id> <command>" on its input, the
// answer on the line "HOOK <id> <json>" of its output.

#include <chrono>
#include <string>

#include "wisko_base/json.hpp"

namespace wisko_test {

// `child` has `send(line)` and `wait_line(predicate, limit)` (a `PipedChild` or a test's wrapper
// of one); `next_id` numbers the requests of that program. The answer, or {"error": ...} when
// none comes within `limit` or it is not JSON.
template <class Child>
wisko_base::json::Json hook_request(Child& child, int& next_id, const std::string& command,
                                    std::chrono::milliseconds limit) {
  using wisko_base::json::Json;
  std::string id = std::to_string(++next_id);
  child.send(id + " " + command);
  std::string prefix = "HOOK " + id + " ";
  auto line = child.wait_line([&](const std::string& l) { return l.starts_with(prefix); }, limit);
  if (!line) return Json{{"error", "no answer to " + command}};
  auto parsed = wisko_base::json::parse(line->substr(prefix.size()));
  return parsed ? *parsed : Json{{"error", "unreadable answer"}};
}

}  // namespace wisko_test
