/*
 * Makes a random secret as hex text and compares offered values with it. Make hands the text to
 * the private constructor only after getrandom has filled all 32 bytes. Matches then reads that
 * text without changing it.
 */
#include "internal/vexo_manager/bridge_secret.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace vexo_manager {

vexo10::Expected<BridgeSecret> BridgeSecret::Make() {
  std::array<unsigned char, 32> bytes{};
  for (size_t got = 0; got < bytes.size();) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    // Interrupted by a signal: try again, keeping the bytes already received.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vexo10::fail(fmt::format("cannot make the bridge's secret: getrandom: {}", std::strerror(errno)));
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xF]);
  }
  bytes.fill(0);
  return BridgeSecret(std::move(text));
}

bool BridgeSecret::Matches(std::string_view offered) const {
  // The length is no secret: every secret has 64 digits.
  if (offered.size() != text_.size()) return false;
  unsigned char differ = 0;
  // Gathers every difference without leaving the loop early.
  for (size_t i = 0; i < text_.size(); ++i) differ |= static_cast<unsigned char>(text_[i] ^ offered[i]);
  return differ == 0;
}

}  // namespace vexo_manager
