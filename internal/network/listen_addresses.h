#pragma once
// Where a front end listens (OVRA_VEXO_ADDR, OVRA_LORQ_ADDR, OVRA_BRIDGE_ADDR): one address or a
// list, each an IP literal; by default every interface, as before these settings.

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/vexo/error.h"

namespace network {

inline constexpr std::string_view kEveryInterface = "0.0.0.0";

// The addresses of a setting's value ("127.0.0.1, 192.168.1.5", "[::1]"), as plain IP texts
// ("::1"); every interface when empty. The error names the setting and the entry.
vexo10::Expected<std::vector<std::string>> ParseListenAddresses(std::string_view setting, std::string_view text);

// "127.0.0.1:4041", "[::1]:4041".
std::string WithPort(const std::string& address, int port);

// A listening socket's address: an IP text (as ParseListenAddresses gives) and a port.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
};
// None for a text that is no IP address.
std::optional<SocketAddress> SocketAddressOf(const std::string& address, int port);
// The port of an IPv4 or IPv6 socket address.
int PortOf(const sockaddr_storage& address);

// Whether a connection to 127.0.0.1 reaches a listener on one of these addresses (the bridge
// dials the register port there).
bool ReachableOnLoopback(const std::vector<std::string>& addresses);

}  // namespace network
