// Pings from the one pinger thread, and writes that never block it, over a socket pair.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/tcp_bridge/frame.h"
#include "internal/tcp_bridge/pinger.h"

namespace tcp_bridge {
namespace {

using namespace std::chrono_literals;

// A connection over one end of a socket pair; the test reads the other end.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn.emplace(fds[0]);
    peer = fds[1];
  }
  ~Pair() { close(peer); }
  // Whatever arrives within `wait`, as it comes.
  std::string readFor(std::chrono::milliseconds wait) {
    std::string bytes;
    pollfd p{peer, POLLIN, 0};
    while (poll(&p, 1, static_cast<int>(wait.count())) == 1) {
      char buffer[65536];
      const ssize_t n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
      wait = 0ms;  // then only what is there already
    }
    return bytes;
  }
  std::optional<Connection> conn;
  int peer = -1;
};

const std::string kPingFrame = EncodeFrame(R"({"task":"ping"})");

TEST(Pinger, PingsEveryIntervalWhileWatchedAndNeverAfter) {
  Pair pair;
  std::vector<std::string> lines;
  std::mutex mu;
  Pinger pinger(20ms, [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }, concurrency::SystemThreads());
  std::string got;
  {
    const auto watch = pinger.Start(*pair.conn);
    while (got.size() < 3 * kPingFrame.size()) {
      const std::string more = pair.readFor(5000ms);
      ASSERT_FALSE(more.empty());
      got += more;
    }
  }
  got += pair.readFor(0ms);  // a ping written before the watch ended
  EXPECT_EQ(pair.readFor(100ms), "");  // five intervals without a ping
  ASSERT_EQ(got.size() % kPingFrame.size(), 0u);
  for (size_t i = 0; i < got.size(); i += kPingFrame.size()) EXPECT_EQ(got.substr(i, kPingFrame.size()), kPingFrame);
  std::lock_guard lock(mu);
  EXPECT_EQ(lines.size(), got.size() / kPingFrame.size());
  for (const auto& line : lines) EXPECT_EQ(line, "PING\n");
}

// A peer that reads nothing: TryWrite never waits; what it began goes out whole before the
// next frame, so frames never interleave.
TEST(Connection, TryWriteNeverBlocksAndNeverSplitsAFrame) {
  Pair pair;
  int small = 4096;
  setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string ping = EncodeFrame(std::string(1000, 'p'));
  int written = 0;
  for (; written < 100000; ++written) {
    auto st = pair.conn->TryWrite(ping);
    ASSERT_TRUE(st) << st.error().text();
    if (!*st) break;
  }
  ASSERT_LT(written, 100000);  // the buffers filled, and TryWrite said so instead of waiting
  const std::string answer = EncodeFrame("{\"error\":0}");
  std::thread writer([&] { EXPECT_TRUE(pair.conn->Write(answer)); });
  std::string got;
  while (!got.ends_with(answer)) {
    const std::string more = pair.readFor(5000ms);
    ASSERT_FALSE(more.empty());
    got += more;
  }
  writer.join();
  EXPECT_EQ(got.size(), written * ping.size() + answer.size());
  for (int i = 0; i < written; ++i) ASSERT_EQ(got.substr(i * ping.size(), ping.size()), ping) << i;
}

}  // namespace
}  // namespace tcp_bridge
