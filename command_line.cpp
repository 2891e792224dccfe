#include "command_line.h"

#include <cstdio>
#include <fmt/format.h>

#include "pkg/logger/console.h"
#include "program.h"

namespace {

struct Command {
  const char* word;
  vexo10::Status (ServiceManager::*action)() const;
  const char* done;
  const char* failed;  // "{}" stands for the manager's error text
};

constexpr Command kCommands[] = {
    {"install", &ServiceManager::Install, "Служба установлена", "Ошибка установки службы: {}"},
    {"uninstall", &ServiceManager::Uninstall, "Служба удалена", "Ошибка удаления службы: {}"},
    {"start", &ServiceManager::Start, "Служба запущена", "Ошибка запуска службы: {}"},
    {"stop", &ServiceManager::Stop, "Служба остановлена", "Ошибка остановки службы: {}"},
};

}  // namespace

int RunCommandLine(const std::vector<std::string>& args, const vexo10::Expected<ServiceManager>& manager,
                   Program& program) {
  if (!manager) {
    logger::ConsoleLog(manager.error().text());
    return 1;
  }
  if (args.empty()) {
    if (auto st = manager->Run(program); !st) {
      logger::ConsoleLog(st.error().text());
      return 1;
    }
    return 0;
  }
  for (const auto& command : kCommands) {
    if (args[0] != command.word) continue;
    if (auto st = ((*manager).*command.action)(); !st) {
      logger::ConsoleLog(fmt::format(fmt::runtime(command.failed), st.error().text()));
      return 1;
    }
    logger::ConsoleLog(command.done);
    return 0;
  }
  std::puts("Использование: install | uninstall | start | stop");
  return 0;
}
