#pragma once
// The client networks allowed to reach the service (OVRA_ALLOW_FROM), and the gate every front
// end asks about a peer. 127.0.0.1 and ::1 are always allowed: the bridge and the tills on the
// same PC.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/vexo/error.h"

namespace network {

inline constexpr std::string_view kAllowFromSetting = "OVRA_ALLOW_FROM";

// An IP address as 16 bytes: IPv4 as its IPv4-mapped IPv6 form, so one comparison serves both.
using Ip = std::array<uint8_t, 16>;

// The entries of a list setting, separated by commas or spaces.
std::vector<std::string_view> ListEntries(std::string_view text);

// "192.168.1.7", "::1", "[::1]", also with a port ("192.168.1.7:4041", "[::1]:4041"); none for
// anything else.
std::optional<Ip> ParseIp(std::string_view text);
std::optional<Ip> IpOf(const sockaddr_storage& peer);
std::string IpText(const Ip& ip);
bool IsLoopback(const Ip& ip);
// 127.0.0.1 and ::1: the bridge and the tills on this PC, whatever the settings say.
bool AlwaysAllowed(const Ip& ip);

class AllowList {
 public:
  // A list of networks in CIDR form ("192.168.1.0/24 10.0.0.5 fd00::/8"), separated by commas or
  // spaces; a bare address is the one address. Empty: every address is allowed. The error names
  // the entry that is not one.
  static vexo10::Expected<AllowList> Parse(std::string_view text);

  bool AllowsAll() const { return networks_.empty(); }
  bool Admits(const Ip& ip) const;

 private:
  struct Network {
    Ip base;
    int prefix;  // bits of `base` that must match, of 128
  };
  std::vector<Network> networks_;
};

// Asked by every front end about each peer: whether it is admitted, and a log line for a
// refused address at most once a minute, however often it tries.
class PeerGate {
 public:
  using Log = std::function<void(const std::string& line)>;
  PeerGate(AllowList allowed, Log log) : allowed_(std::move(allowed)), log_(std::move(log)) {}

  bool Admits(const std::optional<Ip>& peer, std::string_view where);
  bool AllowsAll() const { return allowed_.AllowsAll(); }

  static constexpr std::chrono::minutes kLogEvery{1};
  static constexpr std::size_t kRememberedAddresses = 4096;  // beyond it, the oldest notes go

 private:
  void noteRefused(const std::string& address, std::string_view where);

  const AllowList allowed_;
  const Log log_;
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> lastLogged_;
};

}  // namespace network
