// A driver library whose service answers the test scripts, for the answers the emulator would
// never give (not JSON, wrong kinds, invalid UTF-8, huge). One process-wide script: tests using
// it run one at a time. Only the entry points the session code needs are exported.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/vexo/libvexo.h"

namespace {
std::mutex mu;
bool opened = true;
std::map<std::string, std::string> answers;  // task name -> answer text
std::vector<std::string> requests;
std::string lastAnswer;
int handleStorage;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int libvexo_create(libvexo_handle* handle) {
  *handle = &handleStorage;
  return 0;
}

__attribute__((visibility("default"))) void libvexo_destroy(libvexo_handle* handle) { *handle = nullptr; }

__attribute__((visibility("default"))) int libvexo_is_opened(libvexo_handle) {
  std::lock_guard lock(mu);
  return opened ? 1 : 0;
}

__attribute__((visibility("default"))) const char* libvexo_service_call(libvexo_handle, const char* task) {
  std::lock_guard lock(mu);
  requests.emplace_back(task);
  lastAnswer = "{}";
  for (const auto& [name, answer] : answers)
    if (requests.back().find("\"task\":\"" + name + "\"") != std::string::npos) lastAnswer = answer;
  return lastAnswer.c_str();
}

// The test's controls.
__attribute__((visibility("default"))) void scripted_reset(int isOpened) {
  std::lock_guard lock(mu);
  opened = isOpened != 0;
  answers.clear();
  requests.clear();
}

__attribute__((visibility("default"))) void scripted_answer(const char* task, const char* answer, int size) {
  std::lock_guard lock(mu);
  answers[task] = std::string(answer, static_cast<size_t>(size));
}

__attribute__((visibility("default"))) int scripted_request_count() {
  std::lock_guard lock(mu);
  return static_cast<int>(requests.size());
}

__attribute__((visibility("default"))) const char* scripted_request(int index) {
  std::lock_guard lock(mu);
  return requests.at(static_cast<size_t>(index)).c_str();
}
}
