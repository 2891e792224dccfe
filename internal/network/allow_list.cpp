/*
 * Decides from a text list of networks whether a peer may reach the service. Addresses are first
 * brought to 16 bytes, IPv4 in its mapped form, so that matching has one shape to deal with.
 * AllowList::Parse splits the setting, checks each entry and stores a base with a prefix counted
 * over 128 bits; AllowList::Admits compares a peer with those. PeerGate asks it for a front end
 * and logs refusals, and its map of logged addresses is shared between callers under a mutex.
 */
#include "internal/network/allow_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace network {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Ip mapped(const in_addr& v4) {
  Ip ip{};
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), ip.begin());
  std::memcpy(ip.data() + 12, &v4, 4);
  return ip;
}

bool isMapped(const Ip& ip) { return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.begin()); }

std::optional<Ip> parseBare(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return mapped(v4);
  Ip ip{};
  if (::inet_pton(AF_INET6, text.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool matches(const Ip& ip, const Ip& base, int prefix) {
  for (int bit = 0; bit < prefix; bit += 8) {
    const int bits = std::min(8, prefix - bit);
    const auto mask = static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip[static_cast<std::size_t>(bit / 8)] & mask) != (base[static_cast<std::size_t>(bit / 8)] & mask)) return false;
  }
  return true;
}

}  // namespace

// The views point into `text`, which must outlive them. Runs of separators count as one, so "a,
// ,b" gives two entries and a text of separators alone gives none.
std::vector<std::string_view> ListEntries(std::string_view text) {
  std::vector<std::string_view> entries;
  while (!text.empty()) {
    const auto start = text.find_first_not_of(", \t");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const auto end = std::min(text.find_first_of(", \t"), text.size());
    entries.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return entries;
}

std::optional<Ip> ParseIp(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    return parseBare(std::string(text.substr(1, close - 1)));
  }
  // One colon: an IPv4 address with its port. More: a bare IPv6 address.
  if (std::count(text.begin(), text.end(), ':') == 1) text = text.substr(0, text.find(':'));
  return parseBare(std::string(text));
}

// An IPv4 client on an IPv6 socket already comes in the mapped form, so it gives the same Ip as on
// an IPv4 socket.
std::optional<Ip> IpOf(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) return mapped(reinterpret_cast<const sockaddr_in&>(peer).sin_addr);
  if (peer.ss_family != AF_INET6) return std::nullopt;
  Ip ip{};
  std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, ip.size());
  return ip;
}

std::string IpText(const Ip& ip) {
  char text[INET6_ADDRSTRLEN] = {};
  if (isMapped(ip)) return ::inet_ntop(AF_INET, ip.data() + 12, text, sizeof text) ? text : "";
  return ::inet_ntop(AF_INET6, ip.data(), text, sizeof text) ? text : "";
}

bool IsLoopback(const Ip& ip) {
  if (isMapped(ip)) return ip[12] == 127;
  Ip one{};
  one[15] = 1;
  return ip == one;
}

namespace {

// The bits of an entry's prefix, or why it makes no sense for its address. An IPv4-mapped IPv6
// address ("::ffff:10.1.2.0") is its IPv4 address, so its prefix must reach into those last 32
// bits: "/24" on it would mean "::/24" and admit every IPv4 peer.
vexo10::Expected<int> prefixOf(std::string_view entry, std::size_t slash, const Ip& ip, bool v4) {
  const int width = v4 ? 32 : 128;
  if (slash == std::string_view::npos) return 128;
  const auto digits = entry.substr(slash + 1);
  int prefix = -1;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  // from_chars stops at the first character that is no digit, so `end` is checked to refuse "24x".
  // An empty text or a number too big for int comes back as an error, and "-1" parses but is below
  // 0.
  if (error != std::errc() || end != digits.data() + digits.size() || prefix < 0)
    return vexo10::fail(fmt::format("{}: \"{}\" is not a network (like 192.168.1.0/24 or 10.0.0.5)",
                                    kAllowFromSetting, entry));
  if (prefix > width)
    return vexo10::fail(fmt::format("{}: \"{}\": an {} prefix is at most {} bits", kAllowFromSetting, entry,
                                    v4 ? "IPv4" : "IPv6", width));
  if (!v4 && isMapped(ip) && prefix < 96)
    return vexo10::fail(fmt::format("{}: \"{}\": an IPv4-mapped address takes a prefix of 96 to 128 bits, its IPv4 "
                                    "prefix plus 96 (::ffff:10.1.2.0/120 is 10.1.2.0/24)",
                                    kAllowFromSetting, entry));
  // Onto the 128-bit scale that matches() uses: 24 becomes 120.
  return v4 ? prefix + 96 : prefix;
}

}  // namespace

vexo10::Expected<AllowList> AllowList::Parse(std::string_view text) {
  AllowList list;
  for (const auto entry : ListEntries(text)) {
    const auto slash = entry.find('/');
    const auto address = entry.substr(0, slash);
    // parseBare and not ParseIp, so that an entry with a port or brackets is refused instead of
    // silently losing them.
    const auto ip = parseBare(std::string(address));
    if (!ip)
      return vexo10::fail(fmt::format("{}: \"{}\" is not a network (like 192.168.1.0/24 or 10.0.0.5)",
                                      kAllowFromSetting, entry));
    const auto prefix = prefixOf(entry, slash, *ip, address.find(':') == std::string_view::npos);
    if (!prefix) return std::unexpected(prefix.error());
    list.networks_.push_back({*ip, *prefix});
  }
  return list;
}

bool AlwaysAllowed(const Ip& ip) {
  static const Ip v4 = *ParseIp("127.0.0.1"), v6 = *ParseIp("::1");
  return ip == v4 || ip == v6;
}

bool AllowList::Admits(const Ip& ip) const {
  if (networks_.empty() || AlwaysAllowed(ip)) return true;
  return std::any_of(networks_.begin(), networks_.end(),
                     [&](const Network& n) { return matches(ip, n.base, n.prefix); });
}

bool PeerGate::Admits(const std::optional<Ip>& peer, std::string_view where) {
  // Without a list even a peer of unknown address gets in; with one it is refused.
  if (allowed_.AllowsAll()) return true;
  if (peer && allowed_.Admits(*peer)) return true;
  noteRefused(peer ? IpText(*peer) : std::string("an unknown address"), where);
  return false;
}

void PeerGate::noteRefused(const std::string& address, std::string_view where) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    auto [at, fresh] = lastLogged_.try_emplace(address, now);
    // A silent refusal leaves the time as it was; if it moved, an address that keeps trying would
    // be logged once and then not again.
    if (!fresh && now - at->second < kLogEvery) return;
    at->second = now;
    if (lastLogged_.size() > kRememberedAddresses)
      std::erase_if(lastLogged_, [&](const auto& note) { return now - note.second >= kLogEvery; });
    if (lastLogged_.size() > kRememberedAddresses) lastLogged_.clear();  // a flood of fresh addresses
  }
  // Called with the mutex released, so a slow log does not hold up other refusals.
  if (log_) log_(fmt::format("{} refused: {} is outside {} (further refusals of it are not logged for a minute)",
                             where, address, kAllowFromSetting));
}

}  // namespace network
