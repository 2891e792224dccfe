#pragma once
// The service under soak: the built binary in a process of its own, on ports of the system's
// choosing, with a log folder of its own (a tmpfs of its own when the disk is to fill up), its
// standard output and error in files of the soak's folder, its emulated registers' state and
// paper tapes in a folder there too (VEXO_EMULATOR_STATE). Read from outside as an operator
// would: /metrics, /proc, and its log files.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bench/soak/process.h"

namespace soak {

// Prometheus text: each sample's name with its labels as written ("name{a=\"b\"}"), and its value.
using Metrics = std::map<std::string, double>;

struct ProcessFigures {
  int64_t rssKb = 0;
  int threads = 0;
};

// The lines of the service's JSON-line logs, and those among them that are no JSON object.
struct LogLines {
  int64_t lines = 0, malformed = 0;
  std::string firstMalformed;
};

class Service {
 public:
  // `ownDisk`: the log folder on a tmpfs of its own (needs root); when it cannot be had, the
  // answer says why in `diskUnavailable` and the folder is a plain one.
  static std::expected<std::unique_ptr<Service>, std::string> Start(const std::string& buildDir, const std::string& workDir,
                                                                    bool ownDisk);
  ~Service();  // kills the service if it still runs, unmounts its disk

  int vexoPort() const { return vexoPort_; }
  int lorqPort() const { return lorqPort_; }
  int bridgePort() const { return bridgePort_; }
  const std::string& logDir() const { return logDir_; }
  bool ownDisk() const { return mounted_; }
  const std::string& diskUnavailable() const { return diskUnavailable_; }
  const std::string& outPath() const { return outPath_; }
  const std::string& errPath() const { return errPath_; }
  const std::string& registersDir() const { return registersDir_; }

  bool running() { return process_->running(); }
  std::expected<Metrics, std::string> metrics() const;
  // One metric's value (0 when absent, as Prometheus counters start), or the failed scrape.
  std::expected<double, std::string> metric(const std::string& sample) const;
  ProcessFigures figures() const;
  // SIGTERM, then the exit status (nothing when it did not end within a minute).
  std::optional<int> stop();
  // The service's own logs, rotated copies included (read after the stop).
  LogLines readLogs() const;
  // Driver log files sorted into vexo_logs/<serial>/, by register.
  std::map<std::string, int64_t> sortedDriverLogs() const;
  // Sorting that the service said failed, by register: a driver log not copied, or the
  // register's folder not made (every log of that session then).
  std::map<std::string, int64_t> unsortedDriverLogs() const;
  // The driver host working at the register: a process under the service that holds the
  // register's lock file open (the emulator keeps it open once it first worked there).
  std::optional<int> hostAt(const std::string& serial) const;
  // The register's last fiscal document, from its state file (nothing when it cannot be read).
  std::optional<int64_t> registerLastDocument(const std::string& serial) const;
  // Occurrences of `text` in the service's standard output or error.
  int64_t countInOutput(const std::string& text, bool errors = false) const;

 private:
  Service() = default;

  std::string logDir_, outPath_, errPath_, registersDir_, diskUnavailable_;
  bool mounted_ = false;
  int vexoPort_ = 0, lorqPort_ = 0, bridgePort_ = 0, statusPort_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace soak
