#pragma once
// One driver instance: settings, parameters, the emulated register, the error state and the
// instance's log files. Every call through the C interface takes `mu` for its whole length, so
// an instance serves one call at a time; instances share nothing but the registry below.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "emulator/errors.h"
#include "emulator/instance_log.h"
#include "emulator/params.h"
#include "emulator/register.h"
#include "emulator/settings.h"
#include "emulator/shared_register.h"
#include "pkg/vexo/libvexo.h"

namespace emulator {

inline constexpr const char* kDriverVersion = "10.10.7.20-emulator";

class Instance {
 public:
  explicit Instance(InstanceLog log);
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  std::mutex mu;
  Settings settings = defaultSettings();
  std::map<std::string, std::string> pendingSettings;  // libvexo_set_single_setting, until applied
  ParamStore params;
  Register reg;
  Failure error = failure(Code::Ok);
  InstanceLog log;
  std::string label;          // libvexo_change_label; prefixes the instance's log lines
  std::string serviceAnswer;  // the last service call's answer, alive until the next one
  std::uint64_t lorqNonces = 0;
  std::filesystem::path stateFolder;            // VEXO_EMULATOR_STATE at creation; empty: in memory
  std::unique_ptr<RegisterFile> registerFile;  // the current register's files, under stateFolder
  std::optional<Crash> crashAfterWork;          // a "-after" crash due once the call has worked

  // Sleeps for the delay the controls set for this entry point, then crashes as they say; a
  // crash due after the work is noted for finishCall.
  void pause(std::string_view entry);
  // Dies of the signal, or never returns, when the controls name this entry point in "Crash".
  void crashIfTold(std::string_view entry) const;
  // The end of an entry point's work, before it answers: the crash noted by pause, if any.
  void finishCall();
  // Runs `work` on the register as every user of it sees it (see shared_register.h): under its
  // lock, brought up to date before and saved after. In memory alone without a state folder.
  Outcome onRegister(const std::function<Outcome()>& work);
  // The forced failure of the controls, if any, else the attempts they name (the first refused
  // one fails the call), then `body`; exceptions become Internal.
  Outcome run(std::string_view entry, const std::function<Outcome()>& body);
  // A driver method by entry-point name: outputs are cleared before it, inputs after it.
  Outcome runMethod(std::string_view entry);
  // Stores the outcome as the error state, logs a failure and answers the C result.
  int report(std::string_view entry, const Outcome& outcome);

  void applySettings(Settings next);
  Outcome applyPendingSettings();
  unsigned fnFreeMemory() const;

  void logLine(std::string_view level, std::string_view message) const;
};

// Creates an instance; with an id, its log files are opened as the log configuration
// (ZDM10_LOG_CONFIG_FILE, read here and nowhere else) says.
std::shared_ptr<Instance> createInstance(const std::optional<std::string>& id);
// Ids become part of file names: 1 to 64 characters of A-Z, a-z, 0-9, "_" and "-".
bool isWellFormedId(std::string_view id);

// The process-wide table of live instances, guarded by its own lock. Handles are numbers that
// are never reused, so a handle kept after libvexo_destroy finds nothing instead of freed memory.
libvexo_handle registerInstance(std::shared_ptr<Instance> instance);
std::shared_ptr<Instance> findInstance(libvexo_handle handle);
std::shared_ptr<Instance> unregisterInstance(libvexo_handle handle);

// Defined with the driver methods, the JSON tasks, the service tasks and the crypto stand-in.
Outcome dispatchDriverMethod(Instance& instance, std::string_view entry);
Outcome processJson(Instance& instance);
Outcome validateJson(Instance& instance);
std::string serviceCall(Instance& instance, std::string_view request);
Outcome formLorqRequest(Instance& instance);
// One "Attempt" control; fails with Internal and the call's errno text when the system refuses it.
Outcome attempt(const Attempt& attempt);

}  // namespace emulator
