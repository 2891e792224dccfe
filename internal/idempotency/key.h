#pragma once
// What a client may send as an idempotency key. A key becomes gRPC metadata on its way from the
// bridge to the register port, and gRPC aborts the process on a metadata value it cannot send:
// so a key is checked, at every door, before anything else sees it.

#include <algorithm>
#include <string_view>

namespace idempotency {

inline constexpr std::size_t kMaxKeyBytes = 128;
inline constexpr std::string_view kKeyRule =
    "an idempotency key is 1 to 128 printable ASCII characters (0x21 to 0x7E), such as a UUID";

// 1 to kMaxKeyBytes bytes, each printable ASCII other than the space.
inline bool IsValidKey(std::string_view key) {
  return !key.empty() && key.size() <= kMaxKeyBytes &&
         std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

}  // namespace idempotency
