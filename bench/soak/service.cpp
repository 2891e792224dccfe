/*
 * Starts the service binary as a child process on four free loopback ports and then observes it
 * from outside. Start makes up to three attempts, each with fresh ports, and hands out a Service
 * once its ports accept connections and /metrics answers. The methods that read keep nothing
 * between calls: each scrapes /metrics, looks into /proc or goes through the files again, so an
 * answer holds for that moment only. The helpers at the top do the HTTP exchange, the parsing and
 * the /proc lookups these methods share. The destructor ends the process before it detaches the
 * log folder's tmpfs.
 */
#include "bench/soak/service.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/soak/wire.h"
#include "tests/child_process.h"

namespace soak {

namespace fs = std::filesystem;

namespace {

// Room for an hour of the service's and the drivers' logs; the disk-full fault fills the rest.
constexpr const char* kDiskSize = "size=1g";

bool accepts(int port) {
  const int fd = testing_support::ConnectLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

std::expected<std::string, std::string> httpGet(int port, const std::string& path) {
  const int fd = testing_support::ConnectLoopback(port);
  if (fd < 0) return std::unexpected(fmt::format("cannot reach the status port {}", port));
  // The limit holds for each recv, not for the exchange as a whole; a recv that times out returns
  // -1 and ends the read loop just as a closed connection does.
  const timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // With HTTP/1.0 the server closes the connection after its answer, and that close is what tells
  // the read loop that the body is complete.
  const std::string request = fmt::format("GET {} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", path);
  std::string response;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  const auto body = response.find("\r\n\r\n");
  // The 200 must stand in the status line, so its position is compared with the first line end. In
  // "HTTP/1.1 200 OK" it is found at 8 and the line ends at 15; a " 200 " further down, or none at
  // all (npos, the largest value), fails the test.
  if (!response.starts_with("HTTP/1.") || response.find(" 200 ") > response.find("\r\n") || body == std::string::npos)
    return std::unexpected(fmt::format("GET {}: {}", path, response.substr(0, response.find("\r\n"))));
  return response.substr(body + 4);
}

Metrics parseMetrics(const std::string& text) {
  Metrics metrics;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with("#")) continue;
    // The value follows the last space, because label values may hold spaces themselves: `a{b="x
    // y"} 3` gives the key `a{b="x y"}` and the value 3.
    const auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    metrics[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return metrics;
}

// A file that cannot be opened gives an empty text, and a read error ends the text at what was
// unpacked so far; neither is reported to the caller.
std::string readGz(const fs::path& path) {
  std::string text;
  gzFile in = gzopen(path.c_str(), "rb");  // reads plain files as they are
  if (!in) return text;
  char buffer[65536];
  for (int n; (n = gzread(in, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  gzclose(in);
  return text;
}

// The colon keeps a field from matching a longer name with the same beginning. The rest of the
// line comes back with its leading blanks and its unit, which the callers' atoi and atoll cope
// with: "VmRSS:   5120 kB" ends up as 5120. A process that has gone gives "", which they turn into
// 0.
std::string fieldOf(int pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return line.substr(field.size() + 1);
  return "";
}

}  // namespace

std::expected<std::unique_ptr<Service>, std::string> Service::Start(const std::string& buildDir, const std::string& workDir,
                                                                     bool ownDisk) {
  std::unique_ptr<Service> service(new Service());
  service->logDir_ = workDir + "/logs/";
  service->outPath_ = workDir + "/service.out";
  service->errPath_ = workDir + "/service.err";
  service->registersDir_ = workDir + "/registers";
  fs::create_directories(service->logDir_);
  fs::create_directories(service->registersDir_);
  // The mount needs the folder to exist already and must come before the service opens its logs,
  // or they would land on the disk beneath. A failed mount does not fail the start; it is only
  // noted for the caller.
  if (ownDisk) {
    if (::geteuid() != 0)
      service->diskUnavailable_ = "mounting a tmpfs for the log folder needs root";
    else if (::mount("tmpfs", service->logDir_.c_str(), "tmpfs", 0, kDiskSize) != 0)
      service->diskUnavailable_ = fmt::format("tmpfs cannot be mounted here: {}", std::strerror(errno));
    else
      service->mounted_ = true;
  }
  // A port from the free list may be taken meanwhile by a process beside: fresh ports then.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    Service& s = *service;
    s.vexoPort_ = testing_support::FreePort();
    s.lorqPort_ = testing_support::FreePort();
    s.bridgePort_ = testing_support::FreePort();
    s.statusPort_ = testing_support::FreePort();
    auto process = Process::Start({
        .argv = {testing_support::SelfPath(), "exec", buildDir + "/ovra-grpc-service"},
        .env = {{"OVRA_LOG_DIR", s.logDir_},
                {"OVRA_STATE_DIR", s.logDir_ + "../state"},  // off the log tmpfs that the disk-full fault fills
                {"OVRA_VEXO_PORT", std::to_string(s.vexoPort_)},
                {"OVRA_LORQ_PORT", std::to_string(s.lorqPort_)},
                {"OVRA_BRIDGE_PORT", std::to_string(s.bridgePort_)},
                {"OVRA_STATUS_ADDR", fmt::format("127.0.0.1:{}", s.statusPort_)},
                {"OVRA_DRIVER_MODE", "hosted"},
                {"VEXO_EMULATOR_STATE", s.registersDir_}},  // registers that outlive their driver hosts
        .errPath = s.errPath_,
        .outPath = s.outPath_,
        .onLine = {}});
    // A process that cannot be started at all ends the search at once; only one that ran without
    // becoming ready gets another attempt.
    if (!process) return std::unexpected(process.error());
    s.process_ = std::move(*process);
    const auto until = Clock::now() + std::chrono::seconds(60);
    // A service that exits early, for instance because a port was taken, ends this wait at once
    // instead of using up the 60 seconds.
    while (Clock::now() < until && s.process_->running()) {
      if (accepts(s.vexoPort_) && accepts(s.lorqPort_) && accepts(s.bridgePort_) && s.metrics()) return service;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The failed process must be gone before the next attempt, which uses the same log, state and
    // output paths.
    s.process_.reset();
  }
  return std::unexpected("the service did not start; see " + service->errPath_);
}

Service::~Service() {
  // The process goes first so that it no longer writes to the folder; MNT_DETACH then takes the
  // mount away even if some other process still has a file open there.
  process_.reset();
  if (mounted_) ::umount2(logDir_.c_str(), MNT_DETACH);
}

std::expected<Metrics, std::string> Service::metrics() const {
  auto text = httpGet(statusPort_, "/metrics");
  if (!text) return std::unexpected(text.error());
  return parseMetrics(*text);
}

std::expected<double, std::string> Service::metric(const std::string& sample) const {
  auto all = metrics();
  if (!all) return std::unexpected(all.error());
  auto it = all->find(sample);
  return it == all->end() ? 0.0 : it->second;
}

// The two figures come from separate reads of /proc, so they may differ by a moment; both are 0
// once the process has gone.
ProcessFigures Service::figures() const {
  return {std::atoll(fieldOf(process_->pid(), "VmRSS").c_str()), std::atoi(fieldOf(process_->pid(), "Threads").c_str())};
}

// When the minute passes without an exit the process is left running, and the destructor is what
// ends it.
std::optional<int> Service::stop() {
  process_->signal(SIGTERM);
  return process_->wait(std::chrono::minutes(1));
}

LogLines Service::readLogs() const {
  LogLines read;
  std::error_code ec;
  for (auto it = fs::directory_iterator(logDir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // qgs_vexo.log and its rotated copies qgs_vexo-<time>.log.gz; the same for qgs_lorq.
    if (!name.starts_with("qgs_vexo") && !name.starts_with("qgs_lorq")) continue;
    std::istringstream lines(readGz(it->path()));
    for (std::string line; std::getline(lines, line);) {
      ++read.lines;
      // Parsing with exceptions off gives a discarded value for bad text. Valid JSON that is no
      // object, such as a bare 42, counts as malformed too, and so does an empty line.
      const auto parsed = Json::parse(line, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object()) {
        // The post-increment makes only the first bad line the sample, cut to 200 bytes; later
        // ones are just counted.
        if (read.malformed++ == 0) read.firstMalformed = name + ": " + line.substr(0, 200);
      }
    }
  }
  return read;
}

namespace {

// Whether `pid` is a descendant of `ancestor`, by the parents /proc tells.
bool descendsFrom(int pid, int ancestor) {
  // Each hop goes one parent up before comparing, so a process is not its own descendant. With 130
  // under 120 under 100, asking for 130 and 100 reads 120, then 100, and answers true. A process
  // that vanished reads as parent 0 and ends the climb, as does pid 1.
  for (int hops = 0; pid > 1 && hops < 16; ++hops) {
    const std::string parent = fieldOf(pid, "PPid");
    pid = parent.empty() ? 0 : std::atoi(parent.c_str());
    if (pid == ancestor) return true;
  }
  return false;
}

}  // namespace

std::optional<int> Service::hostAt(const std::string& serial) const {
  const std::string lockName = "/" + serial + ".lock";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::atoi(name.c_str());
    if (pid == process_->pid() || !descendsFrom(pid, process_->pid())) continue;
    std::error_code fdError;
    // If the process ended meanwhile or its descriptors may not be listed, the iteration is simply
    // empty and the search goes on.
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", fdError)) {
      std::error_code linkError;
      // Each entry in fd is a link to the open file's path. The slash at the front of lockName
      // makes the whole file name match, not just the end of a longer one.
      if (fs::read_symlink(fd.path(), linkError).string().ends_with(lockName)) return pid;
    }
  }
  return std::nullopt;
}

std::optional<int64_t> Service::registerLastDocument(const std::string& serial) const {
  std::ifstream in(registersDir_ + "/" + serial + ".json");
  // A missing or half-written file parses to a discarded value, which is no object, so it takes
  // the same way out as a missing or non-numeric field.
  const auto state = Json::parse(in, nullptr, false);
  if (!state.is_object() || !state.contains("lastDocument") || !state["lastDocument"].is_number()) return std::nullopt;
  return state["lastDocument"].get<int64_t>();
}

std::map<std::string, int64_t> Service::sortedDriverLogs() const {
  std::map<std::string, int64_t> sorted;
  std::error_code ec;
  for (auto serial = fs::directory_iterator(logDir_ + "vexo_logs", ec); !ec && serial != fs::directory_iterator();
       serial.increment(ec)) {
    std::error_code inner;
    // A folder that cannot be listed is passed over and the next register still counted. A
    // register without a matching file has no entry at all, rather than a zero.
    for (auto file = fs::directory_iterator(serial->path(), inner); !inner && file != fs::directory_iterator();
         file.increment(inner))
      if (file->path().filename().string().starts_with("vexo10-")) ++sorted[serial->path().filename().string()];
  }
  return sorted;
}

std::map<std::string, int64_t> Service::unsortedDriverLogs() const {
  std::map<std::string, int64_t> unsorted;
  std::ifstream in(outPath_);
  const std::string folder = "/vexo_logs/";
  for (std::string line; std::getline(in, line);) {
    // The two messages say that moving a file failed and that a folder could not be created. For
    // the first, "/vexo10-" must follow the folder, the same file prefix that sortedDriverLogs
    // counts.
    const bool notCopied = line.starts_with("Ошибка при перемещении ") && line.find(folder) != std::string::npos &&
                           line.find("/vexo10-", line.find(folder)) != std::string::npos;
    const bool noFolder = line.starts_with("Не удалось создать папку ") && line.find(folder) != std::string::npos;
    if (!notCopied && !noFolder) continue;
    // The serial is what stands between the folder and the next slash or colon:
    // "/vexo_logs/POS0000001/vexo10-" and "/vexo_logs/POS0000001: " both give POS0000001. With
    // neither after it, the rest of the line is taken.
    const size_t from = line.find(folder) + folder.size();
    const size_t to = line.find_first_of("/:", from);
    ++unsorted[line.substr(from, to - from)];
  }
  return unsorted;
}

// The search resumes one character after each hit, so overlapping occurrences count: "aa" is found
// twice in "aaa". Text that spans a line break is not found.
int64_t Service::countInOutput(const std::string& text, bool errors) const {
  std::ifstream in(errors ? errPath_ : outPath_);
  int64_t n = 0;
  for (std::string line; std::getline(in, line);)
    for (auto at = line.find(text); at != std::string::npos; at = line.find(text, at + 1)) ++n;
  return n;
}

}  // namespace soak
