/*
 * Carries the roles' line protocol: reports leave as JSON lines on standard output, while a
 * detached thread queues standard input's lines for `next()` to take in order.
 */
#include "bench/soak/wire.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

namespace soak {

void emit(Json line) {
  static std::mutex mu;
  // Stamped before the lock is taken, so waiting for another writer doesn't shift the moment;
  // lines may therefore appear slightly out of time order.
  if (!line.contains("t")) line["t"] = nowNs();
  // Invalid UTF-8 in a text is replaced; by default `dump` would throw.
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Commands::Commands() {
  std::thread([queue = queue_] {
    std::string line;
    bool open = true;
    while (open) {
      open = static_cast<bool>(std::getline(std::cin, line));
      std::lock_guard lock(queue->mu);
      queue->lines.push_back(open ? line : "exit");
      queue->arrived.notify_all();
    }
  }).detach();
}

std::optional<std::string> Commands::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(queue_->mu);
  queue_->arrived.wait_for(lock, wait, [&] { return !queue_->lines.empty(); });
  if (queue_->lines.empty()) return std::nullopt;
  std::string command = std::move(queue_->lines.front());
  queue_->lines.pop_front();
  return command;
}

void dieWithParent() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) ::_exit(1);  // the parent went before the line above
}

}  // namespace soak
