#pragma once
// The keep-alive pings of the bridge's running requests, all sent from one thread: a request
// runs on its connection's own thread (no hand-over to another thread and back), and the one
// pinger thread writes a ping frame to each connection whose request has run one interval, and
// every interval after that, until the request ends.
//
// A ping never blocks the pinger: it is written only as far as the socket takes it at once (the
// rest goes out before the answer), and skipped when the peer reads nothing anyway.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "internal/concurrency/thread_start.h"
#include "internal/tcp_bridge/connection.h"

namespace tcp_bridge {

class Pinger {
 public:
  using LogFn = std::function<void(std::string_view)>;

  // The thread starts with the first watch; `threads` starts it.
  Pinger(std::chrono::milliseconds interval, LogFn log, concurrency::ThreadStart threads);
  ~Pinger();
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  // Pings one connection while its request runs. Once the watch has ended (destroyed), no ping
  // of it is being written or will be.
  class Watch {
   public:
    Watch(Watch&& other) noexcept : pinger_(other.pinger_), id_(other.id_) { other.pinger_ = nullptr; }
    Watch& operator=(Watch&&) = delete;
    ~Watch() {
      if (pinger_) pinger_->end(id_);
    }

   private:
    friend class Pinger;
    Watch(Pinger* pinger, uint64_t id) : pinger_(pinger), id_(id) {}
    Pinger* pinger_;
    uint64_t id_;
  };
  // Starts pinging `conn` one interval from now. Thread-safe. Without a pinger thread (the
  // system refused it) the request runs unpinged and the refusal is logged once per burst.
  Watch Start(Connection& conn);

 private:
  struct Entry {
    Connection* conn;
    std::chrono::steady_clock::time_point due;
  };
  void end(uint64_t id);
  void loop();
  // Writes one ping, outside the lock.
  void ping(Connection& conn);

  const std::chrono::milliseconds interval_;
  const LogFn log_;
  const concurrency::ThreadStart threads_;
  concurrency::BurstLog refusals_;

  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;  // a ping was written, or stopping
  std::map<uint64_t, Entry> watched_;
  uint64_t nextId_ = 1;
  uint64_t writing_ = 0;  // the watch whose ping is being written, 0 for none
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tcp_bridge
