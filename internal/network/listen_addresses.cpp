#include "internal/network/listen_addresses.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/network/allow_list.h"

namespace network {

vexo10::Expected<std::vector<std::string>> ParseListenAddresses(std::string_view setting, std::string_view text) {
  std::vector<std::string> addresses;
  for (const auto entry : ListEntries(text)) {
    // Brackets are for a port, which comes from the port's own setting.
    const bool bracketed = entry.starts_with('[') && entry.ends_with(']');
    const auto bare = bracketed ? entry.substr(1, entry.size() - 2) : entry;
    const bool withPort = bare.starts_with('[') || std::count(bare.begin(), bare.end(), ':') == 1;
    if (withPort || !ParseIp(bare))
      return vexo10::fail(fmt::format("{}: \"{}\" is not an IP address (like 127.0.0.1 or ::1; the port is set apart)",
                                      setting, entry));
    if (std::find(addresses.begin(), addresses.end(), bare) == addresses.end()) addresses.emplace_back(bare);
  }
  if (addresses.empty()) addresses.emplace_back(kEveryInterface);
  return addresses;
}

std::string WithPort(const std::string& address, int port) {
  return address.find(':') != std::string::npos ? fmt::format("[{}]:{}", address, port)
                                                 : fmt::format("{}:{}", address, port);
}

bool ReachableOnLoopback(const std::vector<std::string>& addresses) {
  return std::any_of(addresses.begin(), addresses.end(), [](const std::string& a) {
    return a == kEveryInterface || a == "::" || a == "127.0.0.1";
  });
}

}  // namespace network
