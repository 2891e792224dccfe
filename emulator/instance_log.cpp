#include "emulator/instance_log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace emulator {
namespace {

constexpr std::string_view kAppenderNames[] = {"file", "ofd", "device_debug", "file1C"};
constexpr std::string_view kPrefix = "log4cpp.appender.";
constexpr std::string_view kFileName = ".fileName=";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "log4cpp.appender.<name>.fileName=<path>" -> the appender's index and the path.
bool readFileNameLine(std::string_view line, std::size_t& index, std::string_view& path) {
  line = trim(line);
  const auto end = line.find(kFileName);
  if (!line.starts_with(kPrefix) || end == std::string_view::npos) return false;
  const std::string_view name = line.substr(kPrefix.size(), end - kPrefix.size());
  const auto it = std::ranges::find(kAppenderNames, name);
  if (it == std::end(kAppenderNames)) return false;
  index = static_cast<std::size_t>(it - std::begin(kAppenderNames));
  path = trim(line.substr(end + kFileName.size()));
  return !path.empty();
}

std::string timestamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d.%02d.%02d %02d:%02d:%02d.%03ld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
  return buffer;
}

// The calling thread's id, asked of the kernel once per thread: a system call per line costs more
// than the line. Initial-exec TLS: a word of the static TLS block that glibc keeps for loaded
// libraries, rather than a block allocated per thread on first use and freed at thread exit
// (which the thread sanitizer sees as a race inside the dynamic loader).
[[gnu::tls_model("initial-exec")]] thread_local long tlsThreadId = 0;

long threadId() {
  if (tlsThreadId == 0) tlsThreadId = static_cast<long>(gettid());
  return tlsThreadId;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;  // a full disk or a closed file: the lines are lost, the driver goes on
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

struct InstanceLog::Files {
  std::mutex mu;
  std::array<int, 4> fds{-1, -1, -1, -1};
  std::array<std::string, 4> pending;

  void flushLocked() {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (pending[i].empty()) continue;
      writeAll(fds[i], pending[i]);
      pending[i] = std::string();  // its memory too: a thousand idle instances hold none
    }
  }
  void flush() {
    std::lock_guard lock(mu);
    flushLocked();
  }
  ~Files() {
    flushLocked();
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

namespace {

// The library's one thread that writes out what idle instances keep pending. It ends with the
// library (unload or process exit), writing out what is still pending.
class Flusher {
 public:
  static Flusher& get() {
    static Flusher flusher;
    return flusher;
  }
  void add(std::weak_ptr<InstanceLog::Files> files) {
    std::lock_guard lock(mu_);
    logs_.push_back(std::move(files));
  }
  ~Flusher() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    flushAll();
  }

 private:
  Flusher() : thread_([this] { loop(); }) {}

  void loop() {
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(InstanceLog::kFlushIntervalMs), [&] { return stopping_; })) {
      lock.unlock();
      flushAll();
      lock.lock();
    }
  }
  void flushAll() {
    std::vector<std::shared_ptr<InstanceLog::Files>> alive;
    {
      std::lock_guard lock(mu_);
      std::erase_if(logs_, [](const auto& files) { return files.expired(); });
      for (const auto& files : logs_)
        if (auto held = files.lock()) alive.push_back(std::move(held));
    }
    for (const auto& files : alive) files->flush();
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::weak_ptr<InstanceLog::Files>> logs_;
  std::thread thread_;  // last: it starts once the members above exist
};

}  // namespace

std::string perInstancePath(std::string_view configured, std::string_view id) {
  std::string path(configured);
  const std::string suffix = "-" + std::string(id);
  if (path.ends_with(".log"))
    path.insert(path.size() - 4, suffix);
  else
    path += suffix;
  return path;
}

InstanceLog::InstanceLog(const std::string& configFile, std::string_view id) {
  auto files = std::make_shared<Files>();
  bool any = false;
  std::ifstream config(configFile);
  for (std::string line; std::getline(config, line);) {
    std::size_t index = 0;
    std::string_view path;
    if (!readFileNameLine(line, index, path) || files->fds[index] >= 0) continue;
    files->fds[index] = ::open(perInstancePath(path, id).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    any = any || files->fds[index] >= 0;
  }
  if (!any) return;
  Flusher::get().add(files);
  files_ = std::move(files);
}

void InstanceLog::write(Appender appender, std::string_view level, std::string_view category,
                        std::string_view message) const {
  if (!files_) return;
  const auto index = static_cast<std::size_t>(appender);
  std::lock_guard lock(files_->mu);
  if (files_->fds[index] < 0) return;
  char head[128];
  std::snprintf(head, sizeof head, "%s T:%ld %-5.*s [", timestamp().c_str(), threadId(),
                static_cast<int>(level.size()), level.data());
  auto& pending = files_->pending[index];
  pending.append(head).append(category).append("] ").append(message).append("\n");
  if (pending.size() >= kBatchBytes) files_->flushLocked();
}

}  // namespace emulator
