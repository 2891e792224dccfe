#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding), as the terminal and some clients send bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexo_manager {

std::string Base64Encode(std::span<const uint8_t> bytes);
// Nothing for text that is not padded standard Base64 (line breaks are skipped).
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace vexo_manager
