#include "internal/lorq_bridge_server/terminal_connections.h"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace lorq_bridge_server {

namespace {

constexpr std::string_view kEstablished = "01";

std::optional<std::uint64_t> number(std::string_view text, int base) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The address of a table line: the in-memory words of the address in hex, so each word's
// first byte is its lowest. "0100007F:A3F2" is 127.0.0.1 port 41970; an IPv6 address has four
// words, and one that maps an IPv4 address is written as that address, as gRPC names the peer.
std::optional<std::pair<std::string, int>> endpoint(std::string_view text) {
  const auto colon = text.find(':');
  if (colon != 8 && colon != 32) return std::nullopt;
  const auto port = number(text.substr(colon + 1), 16);
  if (!port) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  for (size_t word = 0; word < colon / 8; ++word) {
    const auto w = number(text.substr(word * 8, 8), 16);
    if (!w) return std::nullopt;
    for (size_t b = 0; b < 4; ++b) bytes[word * 4 + b] = static_cast<unsigned char>(*w >> (8 * b));
  }
  const bool mapped = colon == 32 && std::all_of(bytes.begin(), bytes.begin() + 10, [](auto b) { return b == 0; }) &&
                      bytes[10] == 0xff && bytes[11] == 0xff;
  if (colon == 8 || mapped) {
    const auto* v4 = bytes.data() + (mapped ? 12 : 0);
    return std::pair{fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]), static_cast<int>(*port)};
  }
  char v6[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET6, bytes.data(), v6, sizeof v6)) return std::nullopt;
  return std::pair{fmt::format("[{}]", v6), static_cast<int>(*port)};
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

Connections ParseTcpTable(std::string_view table, int localPort) {
  Connections out;
  while (!table.empty()) {
    const auto end = table.find('\n');
    const auto line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    const auto f = fields(line);
    if (f.size() < 10 || f[3] != kEstablished) continue;
    const auto local = endpoint(f[1]);
    const auto remote = endpoint(f[2]);
    const auto inode = number(f[9], 10);
    if (!local || !remote || !inode || local->second != localPort) continue;
    out[fmt::format("{}:{}", remote->first, remote->second)] = *inode;
  }
  return out;
}

std::optional<Connections> EstablishedConnections(int localPort) {
  // A wildcard listener is a dual-stack IPv6 socket: its connections are in tcp6, IPv4 ones too.
  Connections all;
  bool read = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    read = true;
    std::ostringstream text;
    text << in.rdbuf();
    all.merge(ParseTcpTable(text.str(), localPort));
  }
  if (!read) return std::nullopt;
  return all;
}

}  // namespace lorq_bridge_server
