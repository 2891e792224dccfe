// The operator's listener over real sockets, with pages of fixed bodies: who it answers, what
// its answers carry, and that half-sent requests cannot starve a scrape.
#include "internal/status/status_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/child_process.h"

namespace status {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;

// A TCP connection to 127.0.0.1:port; every read gives up after 10 s.
class Connection {
 public:
  // A failed socket or connect raises nothing here: it only leaves `connected_` false, and `send`
  // and `untouched` then return false, so a test fails at its own check.
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // A read that times out makes `recv` return -1, which `readAll` treats like a close. A
    // listener that never closes therefore costs a test one timeout instead of hanging it.
    const timeval timeout{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Connection() { ::close(fd_); }
  // The object owns its descriptor and closes it on destruction. A copy would close the same
  // number twice, perhaps hitting a socket opened in between.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A short write counts as failure, since a case relies on the listener getting exactly these
  // bytes. MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would end
  // the whole test process.
  bool send(const std::string& bytes) const {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Everything until the listener closes (it keeps no connection alive), at most 1 MiB.
  std::string readAll() const {
    std::string out;
    char buffer[4096];
    // Zero (closed) and -1 (timeout or error) both end the loop, and the caller gets whatever came
    // before. Callers must judge the text itself, as a cut-off answer is not marked.
    ssize_t got = 0;
    while (out.size() < (1 << 20) && (got = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) out.append(buffer, got);
    return out;
  }
  // Nothing came from the listener yet: neither an answer nor its close.
  bool untouched() const {
    // With a timeout of 0 `poll` returns at once. Data and end of stream both count as readable,
    // and errors are reported even when not asked for, so 0 means that nothing at all has
    // happened.
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    return connected_ && ::poll(&p, 1, 0) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// An answer's status and header lines.
struct Answer {
  // Stays 0 when nothing readable as an HTTP answer came, which matches none of the expected
  // codes.
  int status = 0;
  std::string head;  // the header lines, each ending in "\r\n"

  // Finds the first header of that name, in any letter case, and returns its value without leading
  // spaces. The colon must follow the name directly, so a longer name with the same beginning does
  // not match.
  std::optional<std::string> header(const std::string& name) const {
    // Each pass takes one line and moves past its "\r\n": in "A: 1\r\nB: 2\r\n" `at` goes 0, 6, 12
    // and the search then ends. A last line without its line break would be skipped.
    for (std::size_t at = 0, end; (end = head.find("\r\n", at)) != std::string::npos; at = end + 2) {
      const std::string line = head.substr(at, end - at);
      if (line.size() > name.size() && line[name.size()] == ':' && ::strncasecmp(line.data(), name.data(), name.size()) == 0)
        return line.substr(line.find_first_not_of(' ', name.size() + 1));
    }
    return std::nullopt;
  }
  bool hasHeaderStarting(const std::string& prefix) const {
    for (std::size_t at = 0, end; (end = head.find("\r\n", at)) != std::string::npos; at = end + 2)
      if (::strncasecmp(head.data() + at, prefix.data(), prefix.size()) == 0) return true;
    return false;
  }
};

// Makes a fresh connection for the one request and reads until the listener closes it. Only the
// status and headers are kept; a test that needs the body must use `Connection` itself.
Answer askListener(int port, const std::string& request) {
  Connection connection(port);
  if (!connection.send(request)) return {};
  const std::string text = connection.readAll();
  Answer answer;
  const auto lineEnd = text.find("\r\n");
  const auto headEnd = text.find("\r\n\r\n");
  if (!text.starts_with("HTTP/1.") || lineEnd == std::string::npos || headEnd == std::string::npos) return {};
  // The code follows the first space: in "HTTP/1.1 200 OK" that is index 8, and `atoi` reads 200
  // from index 9 up to the next space.
  answer.status = std::atoi(text.c_str() + text.find(' ') + 1);
  // The length reaches two bytes past `headEnd`, so the last header keeps the line break that the
  // lookups need. For "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n", `lineEnd` is 15 and `headEnd` 21, which
  // takes 6 bytes from 17: "A: 1\r\n".
  answer.head = text.substr(lineEnd + 2, headEnd - lineEnd);
  return answer;
}

Pages fixedPages() {
  return {.status = {"text/html; charset=utf-8", [] { return std::string("<p>status</p>"); }},
          .json = {"application/json", [] { return std::string(R"({"sessions":[]})"); }},
          .metrics = {"text/plain; version=0.0.4; charset=utf-8", [] { return std::string("ovra_ready 1\n"); }}};
}

// A failed start is recorded as a test failure and returned as null, because ASSERT macros cannot
// be used in a function that returns a value. Callers must check the pointer before using it.
std::unique_ptr<StatusServer> startListener(const std::string& address, Access access = {}) {
  auto server = StatusServer::Start(address, fixedPages(), std::move(access));
  EXPECT_TRUE(server.has_value()) << (server ? "" : server.error().text());
  return server ? std::move(*server) : nullptr;
}

// Which listener a case asks: on loopback, or on every interface (the pages then answer
// loopback peers only, and the test's peer is one).
enum class Bound { Loopback, Everywhere };

struct RequestCase {
  const char* name;
  Bound bound;
  std::string request;  // "{port}" stands for the listener's port
  int status;
};

std::string withPort(std::string text, int port) {
  for (std::size_t at; (at = text.find("{port}")) != std::string::npos;) text.replace(at, 6, std::to_string(port));
  return text;
}

TEST(StatusServerTest, AnswersByHostMethodPathAndPeer) {
  // Port 0 lets the system pick a free port, so runs side by side do not collide; `Port()` tells
  // which one it was. The listed name is in lower case, while its case below sends it in mixed
  // case.
  auto loopback = startListener("127.0.0.1:0", {.hosts = {"till.example"}});
  auto everywhere = startListener("0.0.0.0:0");
  ASSERT_TRUE(loopback && everywhere);
  const std::string get = "GET / HTTP/1.1\r\n";
  // The Host cases pin an exact match: a name that merely begins with an allowed one gets 421, as
  // does a malformed port or bracket. The refusal holds for /metrics too, not just for the pages.
  const std::vector<RequestCase> cases = {
      {"IPv4 literal with port", Bound::Loopback, get + "Host: 127.0.0.1:{port}\r\n\r\n", 200},
      {"localhost", Bound::Loopback, get + "Host: localhost:{port}\r\n\r\n", 200},
      {"localhost in capitals, no port", Bound::Loopback, get + "Host: LOCALHOST\r\n\r\n", 200},
      {"IPv6 literal", Bound::Loopback, get + "Host: [::1]:4044\r\n\r\n", 200},
      {"listed name", Bound::Loopback, get + "Host: Till.Example:{port}\r\n\r\n", 200},
      {"no Host header (HTTP/1.0)", Bound::Loopback, "GET / HTTP/1.0\r\n\r\n", 200},
      {"HEAD", Bound::Loopback, "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
      {"a page's request from another origin", Bound::Loopback,
       "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n\r\n", 200},
      {"unlisted name", Bound::Loopback, "GET /status.json HTTP/1.1\r\nHost: evil.example:{port}\r\n\r\n", 421},
      {"unlisted name for /metrics", Bound::Loopback, "GET /metrics HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421},
      {"name that starts as an address", Bound::Loopback, get + "Host: 127.0.0.1.evil.example\r\n\r\n", 421},
      {"name that starts as localhost", Bound::Loopback, get + "Host: localhost.evil.example\r\n\r\n", 421},
      {"port of letters", Bound::Loopback, get + "Host: 127.0.0.1:x\r\n\r\n", 421},
      {"unclosed bracket", Bound::Loopback, get + "Host: [::1\r\n\r\n", 421},
      {"empty Host", Bound::Loopback, get + "Host: \r\n\r\n", 421},
      {"a second Host header", Bound::Loopback, get + "Host: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 421},
      {"POST", Bound::Loopback, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405},
      {"CORS preflight", Bound::Loopback,
       "OPTIONS /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
       "Access-Control-Request-Method: GET\r\n\r\n",
       405},
      {"unknown path", Bound::Loopback, "GET /admin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
      {"no HTTP at all (civetweb's own answer)", Bound::Loopback, "GARBAGE\r\n\r\n", 400},
      {"page of a listener on every interface, loopback peer", Bound::Everywhere, get + "Host: 127.0.0.1\r\n\r\n", 200},
      {"JSON of a listener on every interface, loopback peer", Bound::Everywhere,
       "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
      {"metrics of a listener on every interface", Bound::Everywhere, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = (c.bound == Bound::Loopback ? loopback : everywhere)->Port();
    const Answer answer = askListener(port, withPort(c.request, port));
    EXPECT_EQ(answer.status, c.status);
    // The request from another origin is answered with 200, yet without these headers a browser
    // does not let the foreign page read the body. The preflight's 405 must not carry them either.
    EXPECT_FALSE(answer.hasHeaderStarting("Access-Control-"));
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
    const auto policy = answer.header("Content-Security-Policy");
    // Checked with ASSERT because the next lines dereference it; a missing policy ends the test,
    // leaving the remaining cases unasked.
    ASSERT_TRUE(policy.has_value());
    EXPECT_NE(policy->find("default-src 'none'"), std::string::npos) << *policy;
    // Without a script-src of its own, script loading falls back to default-src 'none' and stays
    // blocked. Adding the directive could loosen that.
    EXPECT_EQ(policy->find("script-src"), std::string::npos) << *policy;
  }
}

TEST(StatusServerTest, RefusalsNameTheirSetting) {
  auto server = startListener("127.0.0.1:0");
  ASSERT_TRUE(server);
  // Uses the connection directly because the setting's name may stand in the body, which
  // `askListener` drops.
  Connection connection(server->Port());
  ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n"));
  const std::string text = connection.readAll();
  EXPECT_NE(text.find(" 421 "), std::string::npos) << text;
  EXPECT_NE(text.find("OVRA_STATUS_HOSTS"), std::string::npos) << text;
}

struct PeerCase {
  const char* peer;
  const char* listening;
  bool pagesToAll;
  bool allowed;
};

TEST(StatusServerTest, PagesAnswerOtherMachinesOnlyWhenAskedTo) {
  const PeerCase cases[] = {
      {"192.168.1.9", "0.0.0.0:4044", false, false},
      {"192.168.1.9", "0.0.0.0:4044", true, true},
      {"127.0.0.1", "0.0.0.0:4044", false, true},
      {"127.0.0.2", "0.0.0.0:4044", false, true},
      {"::1", "[::]:4044", false, true},
      {"::ffff:127.0.0.1", "[::]:4044", false, true},
      {"::ffff:192.168.1.9", "[::]:4044", false, false},
      {"fe80::1", "[::]:4044", false, false},
      {"192.168.1.9", "4044", false, false},               // a bare port: every interface
      {"192.168.1.9", "+4044", false, false},              // IPv4 and IPv6, every interface
      {"192.168.1.9", "192.168.1.5:4044", false, false},   // a LAN address is no loopback
      {"192.168.1.9", "127.0.0.1:4044,192.168.1.5:4044", false, false},
      {"192.168.1.9", "127.0.0.1:4044", false, true},       // only this machine reaches it anyway
      {"192.168.1.9", "[::1]:4044", false, true},
      {"192.168.1.9", "127.0.0.1:4044,[::1]:4044", false, true},
      {"", "0.0.0.0:4044", false, false},
      {"localhost", "0.0.0.0:4044", false, false},  // civetweb gives addresses, never names
  };
  for (const auto& c : cases)
    EXPECT_EQ(PagesAllowed(c.peer, c.listening, c.pagesToAll), c.allowed)
        << c.peer << " to " << c.listening << (c.pagesToAll ? " with OVRA_STATUS_PAGES=all" : "");
}

TEST(StatusServerTest, ReadsItsSettings) {
  // Names are trimmed and put in lower case. Empty entries, such as the one after the final comma,
  // vanish without being reported as rejected.
  const auto hosts = HostListFrom(" Till-1.Shop.lan , ,localhost,till-2,");
  EXPECT_EQ(hosts.names, (std::vector<std::string>{"till-1.shop.lan", "localhost", "till-2"}));
  EXPECT_TRUE(hosts.rejected.empty());
  // A bad entry does not spoil the list: a port, a URL or an inner space sends that entry to
  // `rejected` as written, and till-3 is still accepted.
  const auto bad = HostListFrom("till:4044,http://till/,two words,till-3");
  EXPECT_EQ(bad.names, std::vector<std::string>{"till-3"});
  EXPECT_EQ(bad.rejected, (std::vector<std::string>{"till:4044", "http://till/", "two words"}));
  EXPECT_TRUE(HostListFrom("").names.empty());

  EXPECT_EQ(PagesToAllFrom(""), false);
  EXPECT_EQ(PagesToAllFrom("all"), true);
  // Only the exact word counts; another letter case or a leading space is an error, not a silent
  // false.
  for (const char* text : {"ALL", "yes", "none", " all"}) {
    const auto pages = PagesToAllFrom(text);
    ASSERT_FALSE(pages.has_value()) << text;
    EXPECT_NE(pages.error().text().find("OVRA_STATUS_PAGES"), std::string::npos);
  }
}

// Two clients that each send half a request hold a thread each until the request timeout. A
// scrape must get through while they still do: both are still waiting, unanswered, once it
// has. The machine may stall past the timeout, so a few rounds are allowed.
bool scrapedWhileHeld(int port) {
  // The Host line is complete but the blank line that ends the headers is left out, so the
  // listener has to go on waiting.
  const std::string half = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  Connection first(port), second(port);
  if (!first.send(half) || !second.send(half)) return false;
  const bool scraped = eventually([&] {
    return askListener(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status == 200;
  });
  // Looked at only after the scrape: had either client been answered or closed by then, its thread
  // might have served the scrape, and the round would prove nothing.
  return scraped && first.untouched() && second.untouched();
}

TEST(StatusServerTest, HalfSentRequestsDoNotStopAScrape) {
  auto server = startListener("127.0.0.1:0");
  ASSERT_TRUE(server);
  bool held = false;
  // One round in which both clients were still held is proof enough, so the loop stops there. Each
  // round closes its connections on return and starts with new ones.
  for (int round = 0; round < 3 && !held; ++round) held = scrapedWhileHeld(server->Port());
  EXPECT_TRUE(held);
  // And the listener lets them go: each gets its answer or its close.
  Connection idle(server->Port());
  // The ASSERT matters for the next check: on a failed connection `untouched` is false at once,
  // which would look like the listener letting go.
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\n"));
  EXPECT_TRUE(eventually([&] { return !idle.untouched(); }));
}

}  // namespace
}  // namespace status
