// The emulator's two readers of client text: the settings JSON and the JSON tasks (with the
// service tasks), which point-of-sale developers feed with anything. The input holds up to
// three texts split at NUL bytes: settings, a JSON task, a service task.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/text.h"
#include "pkg/vexo/libvexo.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" {
int libvexo_create(libvexo_handle* handle);
void libvexo_destroy(libvexo_handle* handle);
int libvexo_set_settings(libvexo_handle handle, const wchar_t* settings);
int libvexo_get_settings(libvexo_handle handle, wchar_t* buffer, int capacity);
int libvexo_open(libvexo_handle handle);
void libvexo_set_param_str(libvexo_handle handle, int param_id, const wchar_t* value);
int libvexo_get_param_str(libvexo_handle handle, int param_id, wchar_t* buffer, int capacity);
int libvexo_process_json(libvexo_handle handle);
const char* libvexo_service_call(libvexo_handle handle, const char* task);
}

namespace {

constexpr int kJsonTask = 65645;

// The delays are the test controls' deliberate sleeps: a run must not spend its time in them.
std::wstring withoutDelays(const std::wstring& settings) {
  auto given = nlohmann::json::parse(emulator::toUtf8(settings.c_str()), nullptr, false);
  if (!given.is_object() || !given.contains("Emulator") || !given["Emulator"].is_object()) return settings;
  given["Emulator"].erase("Delay");
  return emulator::toWide(given.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A sized getter's value: asked for its size first, then read into a buffer of that size.
template <class Getter>
std::wstring sized(Getter get) {
  const int needed = get(nullptr, 0);
  if (needed <= 0) return {};
  std::vector<wchar_t> buffer(static_cast<size_t>(needed));
  FUZZ_CHECK(get(buffer.data(), needed) == needed);
  FUZZ_CHECK(buffer.back() == L'\0');
  return buffer.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string parts[3];
  for (auto& part : parts) {
    const size_t end = std::min(input.find('\0'), input.size());
    part = input.substr(0, end);
    input.remove_prefix(std::min(end + 1, input.size()));
  }

  libvexo_handle handle = nullptr;
  FUZZ_CHECK(libvexo_create(&handle) == 0 && handle);
  if (!parts[0].empty()) (void)libvexo_set_settings(handle, withoutDelays(emulator::toWide(parts[0])).c_str());
  const std::wstring settings =
      sized([&](wchar_t* buffer, int capacity) { return libvexo_get_settings(handle, buffer, capacity); });
  FUZZ_CHECK(!nlohmann::json::parse(emulator::toUtf8(settings.c_str()), nullptr, false).is_discarded());
  (void)libvexo_open(handle);

  if (!parts[1].empty()) {
    libvexo_set_param_str(handle, kJsonTask, emulator::toWide(parts[1]).c_str());
    (void)libvexo_process_json(handle);
    (void)sized([&](wchar_t* buffer, int capacity) { return libvexo_get_param_str(handle, kJsonTask, buffer, capacity); });
  }
  if (!parts[2].empty()) {
    const char* answer = libvexo_service_call(handle, parts[2].c_str());
    if (answer) FUZZ_CHECK(!nlohmann::json::parse(answer, nullptr, false).is_discarded());
  }
  libvexo_destroy(&handle);
  return 0;
}
