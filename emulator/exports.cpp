// The C interface of the emulated driver. Every entry point looks its handle up in the registry
// and runs under the instance's lock; nothing escapes as an exception. A handle that names no
// live instance (null, destroyed) gets -1 from int entry points, empty values from getters.

#include <type_traits>

#include "emulator/instance.h"
#include "emulator/text.h"
#include "pkg/vexo/libvexo.h"

using emulator::Instance;
using emulator::Outcome;
using emulator::ParamValue;

namespace {

constexpr int kNoInstance = -1;
constexpr int kMalformedId = -2;

// Runs `body` on the live instance under its lock, after the delay the controls set for `entry`
// and before the crash they set for after its work.
template <class R, class Body>
R locked(libvexo_handle handle, std::string_view entry, R fallback, Body&& body) noexcept {
  try {
    auto instance = emulator::findInstance(handle);
    if (!instance) return fallback;
    std::lock_guard lock(instance->mu);
    instance->pause(entry);
    R result = body(*instance);
    instance->finishCall();
    return result;
  } catch (...) {
    return fallback;
  }
}

// An entry point whose int result reports an error: logged, run, its outcome kept as the error state.
template <class Body>
int reporting(libvexo_handle handle, std::string_view entry, Body&& body) noexcept {
  return locked(handle, entry, kNoInstance, [&](Instance& i) {
    i.logLine("DEBUG", std::string(entry) + "()");
    return i.report(entry, i.run(entry, [&] { return body(i); }));
  });
}

int driverMethod(libvexo_handle handle, std::string_view entry) noexcept {
  return locked(handle, entry, kNoInstance, [&](Instance& i) {
    i.logLine("DEBUG", std::string(entry) + "()");
    return i.report(entry, i.onRegister([&] { return i.runMethod(entry); }));
  });
}

void setInput(libvexo_handle handle, std::string_view entry, int id, ParamValue value) noexcept {
  locked(handle, entry, 0, [&](Instance& i) {
    // Bytes go into the text log as Base64.
    const auto* bytes = std::get_if<emulator::Bytes>(&value);
    const std::string shown = bytes ? emulator::toBase64(*bytes) : emulator::asText(value);
    i.logLine("DEBUG", std::string(entry) + "(" + std::to_string(id) + ", " + shown + ")");
    i.params.setInput(id, std::move(value));
    return 0;
  });
}

// Getters see the method's output, else a value set and not yet consumed; absent reads as zero.
template <class R, class Read>
R readParam(libvexo_handle handle, std::string_view entry, int id, R fallback, Read&& read) noexcept {
  return locked(handle, entry, fallback, [&](Instance& i) -> R {
    const ParamValue* value = i.params.find(id);
    return value ? read(*value) : fallback;
  });
}

int create(libvexo_handle* handle, const std::optional<std::string>& id) noexcept {
  if (!handle) return kNoInstance;
  try {
    *handle = emulator::registerInstance(emulator::createInstance(id));
    return 0;
  } catch (...) {
    return kNoInstance;
  }
}

}  // namespace

extern "C" {

int libvexo_create(libvexo_handle* handle) { return create(handle, std::nullopt); }

int libvexo_create_with_id(libvexo_handle* handle, const wchar_t* id) {
  const std::string text = emulator::toUtf8(id);
  if (!id || !emulator::isWellFormedId(text)) return kMalformedId;
  return create(handle, text);
}

void libvexo_destroy(libvexo_handle* handle) {
  if (!handle) return;
  try {
    if (auto instance = emulator::unregisterInstance(*handle)) {
      std::lock_guard lock(instance->mu);
      instance->pause("libvexo_destroy");
      instance->logLine("INFO", "Экземпляр драйвера удалён");
      instance->finishCall();
    }
  } catch (...) {
  }
  *handle = nullptr;
}

const char* libvexo_get_version_string(libvexo_handle handle) {
  return locked(handle, "libvexo_get_version_string", emulator::kDriverVersion,
                [](Instance&) { return emulator::kDriverVersion; });
}

int libvexo_set_settings(libvexo_handle handle, const wchar_t* settings) {
  return reporting(handle, "libvexo_set_settings", [&](Instance& i) -> Outcome {
    auto given = emulator::readJson(emulator::toUtf8(settings));
    if (given.is_discarded()) return emulator::fail(emulator::Code::BadSettings, "Неверные настройки: не JSON");
    auto next = emulator::makeSettings(given);
    EMULATOR_TRY(next);
    i.applySettings(std::move(*next));
    return {};
  });
}

int libvexo_get_settings(libvexo_handle handle, wchar_t* buffer, int capacity) {
  return locked(handle, "libvexo_get_settings", 0, [&](Instance& i) {
    return emulator::copyOut(i.settings.all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), buffer,
                             capacity);
  });
}

void libvexo_set_single_setting(libvexo_handle handle, const wchar_t* key, const wchar_t* value) {
  locked(handle, "libvexo_set_single_setting", 0, [&](Instance& i) {
    i.pendingSettings[emulator::toUtf8(key)] = emulator::toUtf8(value);
    return 0;
  });
}

int libvexo_get_single_setting(libvexo_handle handle, const wchar_t* key, wchar_t* buffer, int capacity) {
  return locked(handle, "libvexo_get_single_setting", 0, [&](Instance& i) {
    auto it = i.settings.all.find(emulator::toUtf8(key));
    std::string value;
    if (it != i.settings.all.end())
      value = it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return emulator::copyOut(value, buffer, capacity);
  });
}

int libvexo_is_opened(libvexo_handle handle) {
  return locked(handle, "libvexo_is_opened", 0, [](Instance& i) { return i.reg.isOpened() ? 1 : 0; });
}

int libvexo_error_code(libvexo_handle handle) {
  return locked(handle, "libvexo_error_code", kNoInstance, [](Instance& i) { return i.error.code; });
}

int libvexo_error_description(libvexo_handle handle, wchar_t* buffer, int capacity) {
  return locked(handle, "libvexo_error_description", 0,
                [&](Instance& i) { return emulator::copyOut(i.error.description, buffer, capacity); });
}

int libvexo_error_recommendation(libvexo_handle handle, wchar_t* buffer, int capacity) {
  return locked(handle, "libvexo_error_recommendation", 0,
                [&](Instance& i) { return emulator::copyOut(i.error.recommendation, buffer, capacity); });
}

int libvexo_reset_error(libvexo_handle handle) {
  return locked(handle, "libvexo_reset_error", kNoInstance, [](Instance& i) {
    i.error = emulator::failure(emulator::Code::Ok);
    return 0;
  });
}

// The plain, non-printable and user families store alike: the emulator prints nothing.
#define EMULATOR_SETTERS(prefix)                                                                            \
  void prefix##bool(libvexo_handle h, int id, int value) { setInput(h, #prefix "bool", id, value != 0); }   \
  void prefix##int(libvexo_handle h, int id, unsigned int value) { setInput(h, #prefix "int", id, value); } \
  void prefix##double(libvexo_handle h, int id, double value) { setInput(h, #prefix "double", id, value); } \
  void prefix##str(libvexo_handle h, int id, const wchar_t* value) {                                        \
    setInput(h, #prefix "str", id, emulator::toUtf8(value));                                                \
  }                                                                                                         \
  void prefix##bytearray(libvexo_handle h, int id, const unsigned char* value, int size) {                  \
    emulator::Bytes bytes;                                                                                  \
    if (value && size > 0) bytes.assign(value, value + size);                                               \
    setInput(h, #prefix "bytearray", id, std::move(bytes));                                                 \
  }                                                                                                         \
  void prefix##datetime(libvexo_handle h, int id, int year, int month, int day, int hour, int minute,       \
                        int second) {                                                                       \
    setInput(h, #prefix "datetime", id, emulator::DateTime{year, month, day, hour, minute, second});        \
  }
EMULATOR_SETTERS(libvexo_set_param_)
EMULATOR_SETTERS(libvexo_set_non_printable_param_)
EMULATOR_SETTERS(libvexo_set_user_param_)
#undef EMULATOR_SETTERS

int libvexo_get_param_bool(libvexo_handle handle, int id) {
  return readParam(handle, "libvexo_get_param_bool", id, 0,
                   [](const ParamValue& v) { return emulator::asBool(v).value_or(false) ? 1 : 0; });
}

unsigned int libvexo_get_param_int(libvexo_handle handle, int id) {
  return readParam(handle, "libvexo_get_param_int", id, 0u,
                   [](const ParamValue& v) { return emulator::asUnsigned(v).value_or(0); });
}

double libvexo_get_param_double(libvexo_handle handle, int id) {
  return readParam(handle, "libvexo_get_param_double", id, 0.0,
                   [](const ParamValue& v) { return emulator::asDouble(v).value_or(0); });
}

int libvexo_get_param_str(libvexo_handle handle, int id, wchar_t* buffer, int capacity) {
  return locked(handle, "libvexo_get_param_str", 0, [&](Instance& i) {
    const ParamValue* value = i.params.find(id);
    return emulator::copyOut(value ? emulator::asText(*value) : "", buffer, capacity);
  });
}

int libvexo_get_param_bytearray(libvexo_handle handle, int id, unsigned char* buffer, int capacity) {
  return readParam(handle, "libvexo_get_param_bytearray", id, 0, [&](const ParamValue& v) {
    return emulator::copyOut(emulator::asBytes(v).value_or(emulator::Bytes()), buffer, capacity);
  });
}

void libvexo_get_param_datetime(libvexo_handle handle, int id, int* year, int* month, int* day, int* hour, int* minute,
                                int* second) {
  const auto dt = readParam(handle, "libvexo_get_param_datetime", id, emulator::DateTime{},
                            [](const ParamValue& v) { return emulator::asDateTime(v).value_or(emulator::DateTime{}); });
  for (auto [out, value] : {std::pair{year, dt.year}, {month, dt.month}, {day, dt.day}, {hour, dt.hour},
                            {minute, dt.minute}, {second, dt.second}})
    if (out) *out = value;
}

int libvexo_is_param_available(libvexo_handle handle, int id) {
  return locked(handle, "libvexo_is_param_available", 0, [&](Instance& i) { return i.params.find(id) ? 1 : 0; });
}

int libvexo_log_write_ex(libvexo_handle handle, const wchar_t* tag, int level, const wchar_t* message) {
  return reporting(handle, "libvexo_log_write_ex", [&](Instance& i) -> Outcome {
    constexpr const char* kLevels[] = {"ERROR", "WARN", "INFO", "DEBUG"};
    if (level < 0 || level > 3) return emulator::fail(emulator::Code::BadParam, "Неверный уровень журнала");
    i.log.write(emulator::Appender::File, kLevels[level], emulator::toUtf8(tag), emulator::toUtf8(message));
    return {};
  });
}

int libvexo_change_label(libvexo_handle handle, const wchar_t* label) {
  return reporting(handle, "libvexo_change_label", [&](Instance& i) -> Outcome {
    i.label = emulator::toUtf8(label);
    return {};
  });
}

// There is no properties window on a headless Linux service.
int libvexo_show_properties(libvexo_handle handle, int, void*) {
  return reporting(handle, "libvexo_show_properties",
                   [](Instance&) -> Outcome { return emulator::fail(emulator::Code::NotSupported); });
}

const char* libvexo_service_call(libvexo_handle handle, const char* task) {
  return locked(handle, "libvexo_service_call", static_cast<const char*>(nullptr), [&](Instance& i) {
    i.logLine("DEBUG", std::string("libvexo_service_call(") + (task ? task : "") + ")");
    i.serviceAnswer = emulator::serviceCall(i, task ? task : "");
    return i.serviceAnswer.c_str();
  });
}

#define VEXO_SIMPLE(Method, entry_point) \
  int entry_point(libvexo_handle handle) { return driverMethod(handle, #entry_point); }
#include "pkg/vexo/entry_points.def"

}  // extern "C"

// Every export has exactly the shape of its table slot (libvexo.h declares each one so; a
// definition of another shape would not compile, and an entry point left out would not link
// into the tests).
#define VEXO_ENTRY(slot, entry_point, type) \
  static_assert(std::is_same_v<decltype(&entry_point), type>, #entry_point " differs from its slot type");
#include "pkg/vexo/entry_points.def"
