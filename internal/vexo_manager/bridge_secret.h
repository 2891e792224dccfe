#pragma once
// The proof that a call to the register service comes from this process's own bridge. Any local
// program can send the metadata "bridge-type: 2"; none can know a secret that the process made
// at start and holds in memory only. The bridge sends it with the calls that only the bridge may
// make, and the service compares it.

#include <string>
#include <string_view>

#include "pkg/vexo/error.h"

namespace vexo_manager {

// The metadata that carries the secret. Its value is never logged.
inline constexpr std::string_view kBridgeSecretMetadata = "bridge-secret";

// Immutable once made, so thread-safe.
class BridgeSecret {
 public:
  // 32 random bytes from the kernel, as 64 hex digits (metadata values must be printable).
  static vexo10::Expected<BridgeSecret> Make();

  // The value to send.
  const std::string& Text() const { return text_; }
  // Whether `offered` is the secret, in a time that does not tell where the two differ.
  bool Matches(std::string_view offered) const;

 private:
  explicit BridgeSecret(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace vexo_manager
