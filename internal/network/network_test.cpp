/*
 * Runs the allow list, the peer gate and the listen address parsing on texts, mostly from tables
 * of input and expected answer. No socket is opened: peers are written out, with or without a
 * port, and go through ParseIp on their way to Admits. Refused settings are judged by their error
 * text too, since it must tell whoever set them what to correct.
 */
#include <gtest/gtest.h>

#include "internal/network/allow_list.h"
#include "internal/network/listen_addresses.h"

namespace network {
namespace {

TEST(AllowList, AdmitsTheListedNetworksAndLoopbackOnly) {
  auto list = AllowList::Parse("192.168.1.0/24, 10.0.0.5 fd00::/8");
  ASSERT_TRUE(list) << list.error().text();
  struct Case {
    const char* peer;
    bool admitted;
  };
  for (const auto& [peer, admitted] : std::initializer_list<Case>{{"192.168.1.7:4041", true},
                                                                    {"192.168.2.7:4041", false},
                                                                    {"10.0.0.5", true},
                                                                    {"10.0.0.6", false},
                                                                    {"[fd12::1]:4041", true},
                                                                    {"[fe80::1]:4041", false},
                                                                    {"127.0.0.1:5000", true},
                                                                    {"127.0.0.2", false},
                                                                    {"[::1]:5000", true},
                                                                    {"[::ffff:192.168.1.9]:4041", true},
                                                                    {"[::ffff:192.168.9.9]:4041", false}}) {
    const auto ip = ParseIp(peer);
    ASSERT_TRUE(ip) << peer;
    EXPECT_EQ(list->Admits(*ip), admitted) << peer;
  }
  auto empty = AllowList::Parse(" ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->AllowsAll());
  EXPECT_TRUE(empty->Admits(*ParseIp("203.0.113.9")));
}

TEST(AllowList, RefusesWhatIsNoNetwork) {
  // In turn: too many bits for IPv4, no digits, no number, a host name, too many bits for IPv6,
  // and a port. ParseIp would take that last one, but a network entry may not have a port.
  for (const char* bad : {"192.168.1.0/33", "192.168.1.0/", "192.168.1.0/x", "shop.example", "fd00::/129", "1.2.3.4:80"}) {
    auto list = AllowList::Parse(bad);
    ASSERT_FALSE(list) << bad;
    EXPECT_NE(list.error().text().find("OVRA_ALLOW_FROM"), std::string::npos) << list.error().text();
    EXPECT_NE(list.error().text().find(bad), std::string::npos) << list.error().text();
  }
}

// An IPv4-mapped entry is its IPv4 network, written either way; a prefix it cannot have stops the
// start with the reason.
TEST(AllowList, AMappedEntryIsItsIPv4Network) {
  struct Case {
    const char* entry;
    const char* peer;
    bool admitted;
  };
  for (const auto& [entry, peer, admitted] : std::initializer_list<Case>{
           {"::ffff:10.1.2.0/120", "10.1.2.9:4041", true},
           {"::ffff:10.1.2.0/120", "[::ffff:10.1.2.9]:4041", true},
           {"::ffff:10.1.2.0/120", "10.1.3.9:4041", false},
           {"::ffff:10.1.2.0/120", "192.168.1.7", false},
           {"10.1.2.0/24", "10.1.2.9:4041", true},
           {"10.1.2.0/24", "[::ffff:10.1.2.9]:4041", true},
           {"10.1.2.0/24", "10.1.3.9:4041", false},
           {"::ffff:10.1.2.7", "10.1.2.7", true},
           {"::ffff:10.1.2.7", "10.1.2.8", false},
           {"::ffff:0.0.0.0/96", "192.168.1.7", true},
           {"::ffff:0.0.0.0/96", "[fd00::1]:4041", false},
           {"fd00::/8", "10.1.2.9", false}}) {
    auto list = AllowList::Parse(entry);
    ASSERT_TRUE(list) << entry << ": " << list.error().text();
    EXPECT_EQ(list->Admits(*ParseIp(peer)), admitted) << entry << " for " << peer;
  }
  struct Refused {
    const char* entry;
    const char* reason;
  };
  // 95 is one bit short of the allowed 96. A mapped address written as IPv6 is measured against
  // 128 bits, not 32, so /129 on it gives the IPv6 width as the reason.
  for (const auto& [entry, reason] : std::initializer_list<Refused>{{"::ffff:10.1.2.0/24", "96 to 128"},
                                                                     {"::ffff:10.1.2.0/95", "96 to 128"},
                                                                     {"10.1.2.0/33", "at most 32"},
                                                                     {"fd00::/129", "at most 128"},
                                                                     {"::ffff:10.1.2.0/129", "at most 128"}}) {
    auto list = AllowList::Parse(entry);
    ASSERT_FALSE(list) << entry;
    EXPECT_NE(list.error().text().find(entry), std::string::npos) << list.error().text();
    EXPECT_NE(list.error().text().find(reason), std::string::npos) << list.error().text();
  }
}

TEST(PeerGate, LogsARefusedAddressOnceAMinute) {
  std::vector<std::string> lines;
  PeerGate gate(*AllowList::Parse("10.0.0.0/8"), [&](const std::string& line) { lines.push_back(line); });
  EXPECT_TRUE(gate.Admits(ParseIp("10.1.2.3"), "call"));
  EXPECT_FALSE(gate.Admits(ParseIp("192.168.1.7"), "call"));
  EXPECT_FALSE(gate.Admits(ParseIp("192.168.1.7"), "connection"));
  EXPECT_FALSE(gate.Admits(ParseIp("192.168.1.8"), "call"));
  EXPECT_FALSE(gate.Admits(std::nullopt, "call"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("192.168.1.7 is outside OVRA_ALLOW_FROM"), std::string::npos) << lines[0];
}

TEST(ListenAddresses, ParsesOneOrAListAndRefusesTheRest) {
  EXPECT_EQ(*ParseListenAddresses("OVRA_VEXO_ADDR", ""), std::vector<std::string>{"0.0.0.0"});
  EXPECT_EQ(*ParseListenAddresses("OVRA_VEXO_ADDR", "127.0.0.1, [::1] 192.168.1.5 127.0.0.1"),
            (std::vector<std::string>{"127.0.0.1", "::1", "192.168.1.5"}));
  EXPECT_EQ(*ParseListenAddresses("OVRA_VEXO_ADDR", "::"), std::vector<std::string>{"::"});
  // A name is not looked up, a port is refused in both forms, and 300 does not fit an octet.
  for (const char* bad : {"localhost", "127.0.0.1:4041", "[::1]:4041", "300.1.1.1"}) {
    auto parsed = ParseListenAddresses("OVRA_LORQ_ADDR", bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_NE(parsed.error().text().find("OVRA_LORQ_ADDR"), std::string::npos);
  }
  EXPECT_EQ(WithPort("::1", 4041), "[::1]:4041");
  EXPECT_EQ(WithPort("127.0.0.1", 4041), "127.0.0.1:4041");
  EXPECT_TRUE(ReachableOnLoopback({"192.168.1.5", "127.0.0.1"}));
  EXPECT_TRUE(ReachableOnLoopback({"::"}));
  EXPECT_FALSE(ReachableOnLoopback({"192.168.1.5", "::1"}));
}

}  // namespace
}  // namespace network
