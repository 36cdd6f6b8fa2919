// The records of the directory's answers, sign-in included; the first byte picks the record.
// A record that reads and has a JSON form of its own reads back the same from that form.

#include "fuzz_support.hpp"
#include "wisko_base/json.hpp"
#include "wisko_core/directory/records.hpp"
#include "wisko_core/directory/signin.hpp"
#include "wisko_core/reject_reason.hpp"

using namespace wisko_core::directory;

namespace {

// Input that does not read as T is a normal outcome and ends quietly. Otherwise the record's own
// JSON must read back, and to an equal record. Records are compared, not JSON texts, so members
// that T ignores do not matter.
template <class T>
void round_trip(const Json& value) {
  auto record = T::from_json(value);
  if (!record) return;
  auto again = T::from_json(record->to_json());
  WISKO_FUZZ_CHECK(again && *again == *record);
}

// For records checked only for reading without a crash; T needs from_json but no to_json.
template <class T>
void read_only(const Json& value) {
  (void)T::from_json(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wisko_fuzz::Input in(data, size);
  std::uint8_t kind = in.byte();
  auto value = wisko_base::json::parse(in.rest_text());
  if (!value) return 0;
  // Byte 29, for example, gives 29 % 16 = 13, a RejectReason. Renumbering the cases changes what
  // saved corpus inputs exercise.
  switch (kind % 16) {
    case 0:
      round_trip<UserInfo>(*value);
      break;
    case 1:
      round_trip<DeviceInfo>(*value);
      break;
    case 2:
      round_trip<ContactInfo>(*value);
      break;
    case 3:
      round_trip<Limits>(*value);
      break;
    case 4:
      round_trip<Usage>(*value);
      break;
    case 5:
      round_trip<MeResponse>(*value);
      break;
    case 6:
      read_only<ContactsResponse>(*value);
      break;
    case 7:
      read_only<ResolvedDevice>(*value);
      break;
    case 8:
      read_only<ApiError>(*value);
      break;
    case 9:
      round_trip<DeviceAuthStarted>(*value);
      break;
    case 10:
      round_trip<AppAuthStarted>(*value);
      break;
    case 11:
      read_only<DeviceAuthResult>(*value);
      break;
    case 12:
      // A poll answer that reads is also turned into its outcome, so that step sees every shape
      // the reader lets through.
      if (auto poll = DevicePoll::from_json(*value)) (void)poll_outcome(std::move(*poll));
      break;
    case 13:
      round_trip<wisko_core::RejectReason>(*value);
      break;
    case 14:
      (void)wisko_base::json::read<std::vector<DeviceInfo>>(*value);
      break;
    // Only remainder 15 lands here.
    default:
      (void)wisko_base::json::read<std::vector<std::string>>(*value);
      break;
  }
  return 0;
}
