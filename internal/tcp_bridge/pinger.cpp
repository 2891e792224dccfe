#include "internal/tcp_bridge/pinger.h"

#include <fmt/format.h>

#include "internal/tcp_bridge/bridge_json.h"
#include "internal/tcp_bridge/frame.h"

namespace tcp_bridge {

namespace {

const std::string& pingFrame() {
  static const std::string frame = EncodeFrame(EncodeAnswer(nlohmann::json{{"task", "ping"}}).value());
  return frame;
}

}  // namespace

Pinger::Pinger(std::chrono::milliseconds interval, LogFn log, concurrency::ThreadStart threads)
    : interval_(interval), log_(std::move(log)), threads_(std::move(threads)),
      refusals_([this](const std::string& what) { log_(fmt::format("pings not sent: {}\n", what)); }) {}

Pinger::~Pinger() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Pinger::Watch Pinger::Start(Connection& conn) {
  std::unique_lock lock(mu_);
  if (!thread_.joinable()) {
    auto started = threads_([this] { loop(); });
    if (!started) {
      lock.unlock();
      refusals_.Refused(started.error().text());
      return Watch(nullptr, 0);
    }
    thread_ = std::move(*started);
    refusals_.Recovered();
  }
  const uint64_t id = nextId_++;
  // No wake-up: the pinger never sleeps past one interval from now (see loop), so it finds the
  // watch in time, and a request costs no thread switch.
  watched_[id] = Entry{&conn, std::chrono::steady_clock::now() + interval_};
  return Watch(this, id);
}

void Pinger::end(uint64_t id) {
  std::unique_lock lock(mu_);
  watched_.erase(id);
  // A ping of this watch that is being written finishes before its answer goes out.
  changed_.wait(lock, [&] { return writing_ != id; });
}

void Pinger::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto next = watched_.end();
    for (auto it = watched_.begin(); it != watched_.end(); ++it)
      if (next == watched_.end() || it->second.due < next->second.due) next = it;
    if (next == watched_.end()) {
      // At most one interval: a watch that starts meanwhile is due no earlier than that.
      changed_.wait_for(lock, interval_);
      continue;
    }
    const auto due = next->second.due;
    if (std::chrono::steady_clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;  // the watches may have changed meanwhile
    }
    const uint64_t id = next->first;
    Connection& conn = *next->second.conn;
    next->second.due += interval_;
    writing_ = id;
    lock.unlock();
    ping(conn);
    lock.lock();
    writing_ = 0;
    changed_.notify_all();
  }
}

void Pinger::ping(Connection& conn) {
  log_("PING\n");
  auto written = conn.TryWrite(pingFrame());
  if (!written) log_("write error: " + written.error().text());
  // Not written (false): the peer has read nothing for a whole socket buffer; the answer waits
  // behind the same full buffer, and the user timeout ends a peer that never reads again.
}

}  // namespace tcp_bridge
