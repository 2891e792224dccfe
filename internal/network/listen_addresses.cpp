/*
 * Turns a listen setting into IP texts, and those into what sockets need. ParseListenAddresses
 * gives the plain form, without brackets or port, that the other functions take; a colon in such a
 * text then tells IPv6 from IPv4.
 */
#include "internal/network/listen_addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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
    // Compared after the brackets are off, so "::1" and "[::1]" count as one.
    if (std::find(addresses.begin(), addresses.end(), bare) == addresses.end()) addresses.emplace_back(bare);
  }
  if (addresses.empty()) addresses.emplace_back(kEveryInterface);
  return addresses;
}

std::string WithPort(const std::string& address, int port) {
  return address.find(':') != std::string::npos ? fmt::format("[{}]:{}", address, port)
                                                 : fmt::format("{}:{}", address, port);
}

std::optional<SocketAddress> SocketAddressOf(const std::string& address, int port) {
  // The port must fit 16 bits, as the casts below drop the rest. The size is that of the family's
  // own structure, not of sockaddr_storage.
  SocketAddress out;
  if (address.find(':') != std::string::npos) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out.storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    out.size = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(out.storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) != 1) return std::nullopt;
    out.size = sizeof v4;
  }
  return out;
}

int PortOf(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                             : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

bool ReachableOnLoopback(const std::vector<std::string>& addresses) {
  return std::any_of(addresses.begin(), addresses.end(), [](const std::string& a) {
    // "::" takes IPv4 connections only while IPV6_V6ONLY is off on its socket; "::1" takes none,
    // so it does not count.
    return a == kEveryInterface || a == "::" || a == "127.0.0.1";
  });
}

}  // namespace network
