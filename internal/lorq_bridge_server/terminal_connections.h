#pragma once
// Which terminal connections are still open. gRPC's synchronous server is not told when a
// client's connection closes while none of its calls is open, so the service asks the system:
// the TCP connections established on its port, by the address text of their remote end
// ("127.0.0.1:41994"), each with its socket's inode, which tells a connection from a later one
// that reuses the same address. Read from the system's tables, /proc/net/tcp and tcp6.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lorq_bridge_server {

using Connections = std::map<std::string, std::uint64_t>;

// The connections established on localPort; none when the system's table cannot be read.
std::optional<Connections> EstablishedConnections(int localPort);

// The same, read from the text of a /proc/net/tcp or tcp6 table.
Connections ParseTcpTable(std::string_view table, int localPort);

}  // namespace lorq_bridge_server
