#pragma once
// What the directory pushes over the presence link, plus the link's own up and down events.
// The service sends one JSON text per event, tagged by its "type" member (or an array whose first
// element is the tag and whose further elements are the fields in order). Reading is strict: one
// whole event or an error, never a partial event. Plain values; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "wisko_base/error.hpp"
#include "wisko_core/directory/records.hpp"

namespace wisko_core::directory {

struct DirectoryEvent {
  struct Connected {
    bool operator==(const Connected&) const = default;
  };
  struct Disconnected {
    bool operator==(const Disconnected&) const = default;
  };
  struct Presence {
    std::string user_id;
    std::string device_id;
    bool online = false;
    bool operator==(const Presence&) const = default;
  };
  struct ContactRequest {
    UserInfo from;
    std::optional<std::string> note;
    bool operator==(const ContactRequest&) const = default;
  };
  struct ContactUpdated {
    std::string user_id;
    std::string status;
    bool operator==(const ContactUpdated&) const = default;
  };
  struct DevicesChanged {
    bool operator==(const DevicesChanged&) const = default;
  };
  struct LimitsChanged {
    bool operator==(const LimitsChanged&) const = default;
  };
  struct Notice {
    std::string text;
    bool operator==(const Notice&) const = default;
  };
  struct Knock {
    std::string from_device;
    std::string from_user;
    std::string root_name;
    std::uint64_t total_bytes = 0;
    bool operator==(const Knock&) const = default;
  };

  // The index of each alternative is the variant's index on the wire table.
  using Value = std::variant<Connected, Disconnected, Presence, ContactRequest, ContactUpdated,
                             DevicesChanged, LimitsChanged, Notice, Knock>;
  Value value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  bool operator==(const DirectoryEvent&) const = default;
};

// Bounds on one text from the service: bigger or deeper texts are refused before they can cost
// much memory or stack. Depth counts the event's own object as the first level.
inline constexpr std::size_t kMaxEventDepth = 127;
inline constexpr std::size_t kMaxEventBytes = 1024 * 1024;

// Reads one event from the whole text of a frame.
Result<DirectoryEvent> parse_directory_event(std::string_view text);

}  // namespace wisko_core::directory
