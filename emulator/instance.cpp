#include "emulator/instance.h"

#include <algorithm>
#include <cstdlib>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

namespace emulator {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Instance>> instances;  // guarded by mu
  std::uintptr_t lastHandle = 0;                                            // guarded by mu
};

Registry& registry() {
  static Registry r;
  return r;
}

std::uintptr_t keyOf(libvexo_handle handle) { return reinterpret_cast<std::uintptr_t>(handle); }

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

Instance::Instance(InstanceLog instanceLog) : log(std::move(instanceLog)) {
  reg.setOfdSink([this](const std::string& line) { log.write(Appender::Ofd, "INFO", "EthernetOverTransport", line); });
}

namespace {

[[noreturn]] void crashNow(Crash crash) {
  switch (crash) {
    case Crash::Segv: {
      // A genuine bad write, so the fault reaches whatever handler the process has, as a driver's would.
      // An address in the never-mapped first page: not null, so no sanitizer stops the write first.
      static int* volatile nowhere = reinterpret_cast<int*>(64);
      *nowhere = 1;
      break;
    }
    case Crash::Abort: std::abort();
    case Crash::Hang:
      break;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // a driver stuck in a call, lock held
}

}  // namespace

void Instance::pause(std::string_view entry) {
  if (auto delay = settings.controls.delayOf(entry); delay.count() > 0) std::this_thread::sleep_for(delay);
  crashIfTold(entry);
  if (const CrashControl* crash = settings.controls.crashOf(entry); crash && crash->afterWork)
    crashAfterWork = crash->crash;
}

void Instance::crashIfTold(std::string_view entry) const {
  const CrashControl* crash = settings.controls.crashOf(entry);
  if (crash && !crash->afterWork) crashNow(crash->crash);
}

void Instance::finishCall() {
  if (crashAfterWork) crashNow(*std::exchange(crashAfterWork, std::nullopt));
}

Outcome Instance::onRegister(const std::function<Outcome()>& work) {
  if (stateFolder.empty()) {
    Outcome outcome = work();
    (void)reg.takePrintouts();  // no tape without a state folder
    return outcome;
  }
  const Identity identity = settings.identity;  // the register this call began on
  if (!registerFile || registerFile->serialNumber() != identity.serialNumber)
    registerFile = std::make_unique<RegisterFile>(stateFolder, identity.serialNumber);
  EMULATOR_TRY(registerFile->acquire(reg));
  Outcome outcome = work();
  Outcome saved = registerFile->save(reg, reg.takePrintouts(), identity);
  registerFile->release();
  return outcome ? saved : outcome;
}

Outcome Instance::run(std::string_view entry, const std::function<Outcome()>& body) {
  if (const Failure* forced = settings.controls.failureOf(entry)) return std::unexpected(*forced);
  try {
    for (const Attempt& tried : settings.controls.attemptsOf(entry)) EMULATOR_TRY(attempt(tried));
    return body();
  } catch (const std::exception& e) {
    return fail(Code::Internal, std::string(failure(Code::Internal).description) + ": " + e.what());
  }
}

Outcome Instance::runMethod(std::string_view entry) {
  params.clearOutputs();
  Outcome outcome = run(entry, [&] { return dispatchDriverMethod(*this, entry); });
  params.clearInputs();
  return outcome;
}

int Instance::report(std::string_view entry, const Outcome& outcome) {
  error = outcome ? failure(Code::Ok) : outcome.error();
  if (!outcome)
    logLine("ERROR", std::string(entry) + ": ошибка " + std::to_string(error.code) + " (" + error.description + ")");
  log.write(Appender::DeviceDebug, "INFO", "DeviceDebug", std::string(entry) + " -> " + std::to_string(error.code));
  return error.code;
}

void Instance::applySettings(Settings next) {
  settings = std::move(next);
  // A register that stops answering drops the connection it had.
  if (!settings.controls.connect) reg.close();
}

Outcome Instance::applyPendingSettings() {
  nlohmann::json merged = settings.all;
  for (const auto& [key, text] : pendingSettings) {
    // A value that reads as JSON (a number, true, an object) keeps its kind; anything else is text.
    auto value = readJson(text);
    merged[key] = value.is_discarded() || value.is_string() ? nlohmann::json(text) : value;
  }
  auto next = makeSettings(merged);
  EMULATOR_TRY(next);
  pendingSettings.clear();
  applySettings(std::move(*next));
  return {};
}

unsigned Instance::fnFreeMemory() const {
  const unsigned used = reg.lastDocumentNumber() - 1;
  return settings.identity.fnFreeMemory > used ? settings.identity.fnFreeMemory - used : 0;
}

void Instance::logLine(std::string_view level, std::string_view message) const {
  const std::string line = label.empty() ? std::string(message) : label + ": " + std::string(message);
  log.write(Appender::File, level, "FiscalPrinter", line);
}

bool isWellFormedId(std::string_view id) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, allowed);
}

std::shared_ptr<Instance> createInstance(const std::optional<std::string>& id) {
  const std::string logConfig = environment("ZDM10_LOG_CONFIG_FILE");
  const std::string component = environment("ZDM10_INTEGRATION_COMPONENT");
  auto instance = std::make_shared<Instance>(id && !logConfig.empty() ? InstanceLog(logConfig, *id) : InstanceLog());
  instance->stateFolder = environment(kStateFolderVariable);
  instance->logLine("INFO", std::string("Создан экземпляр драйвера ") + kDriverVersion + (id ? ", id " + *id : "") +
                                (component.empty() ? "" : ", компонент интеграции " + component));
  return instance;
}

libvexo_handle registerInstance(std::shared_ptr<Instance> instance) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  const std::uintptr_t key = ++r.lastHandle;
  r.instances.emplace(key, std::move(instance));
  return reinterpret_cast<libvexo_handle>(key);
}

std::shared_ptr<Instance> findInstance(libvexo_handle handle) {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.instances.find(keyOf(handle));
  return it == r.instances.end() ? nullptr : it->second;
}

std::shared_ptr<Instance> unregisterInstance(libvexo_handle handle) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  auto node = r.instances.extract(keyOf(handle));
  return node.empty() ? nullptr : std::move(node.mapped());
}

}  // namespace emulator
