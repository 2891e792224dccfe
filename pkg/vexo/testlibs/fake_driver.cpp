// Every entry point of the driver contract, answering from the scripted FakeDriver state.

#include "pkg/vexo/testlibs/fake_driver.h"

#include <algorithm>
#include <type_traits>

#include "pkg/vexo/libvexo.h"

#ifndef VEXO_FAKE_VARIANT
// Names the build that was loaded: unless the test sets a version, this text is what
// libvexo_get_version_string returns, so a test of the library search can tell which copy it got.
#define VEXO_FAKE_VARIANT "fake"
#endif
// A variant that needs a library of its own beside it, as a driver found through $ORIGIN does.
#ifdef VEXO_FAKE_NEEDS_HELPER
extern "C" const char* vexo_fake_helper_variant();
// A call rather than a literal, so the text comes from the helper library each time the version is
// asked for.
#define VEXO_FAKE_VARIANT_TEXT vexo_fake_helper_variant()
#else
#define VEXO_FAKE_VARIANT_TEXT VEXO_FAKE_VARIANT
#endif

using vexo10::fake::FakeDriver;
using vexo10::fake::FakeSized;

namespace {

// The address of this object doubles as the driver handle. Tests reset it by assigning a fresh
// value to it, which keeps the address, so a handle given out earlier still matches.
FakeDriver state;

// A wrong handle is only counted: the call is still recorded and answered from the one state. The
// fixture checks the count in TearDown. The two creators add to calls themselves, since they have
// no handle to compare yet.
void record(libvexo_handle handle, const char* entryPoint) {
  if (handle != &state) ++state.foreignHandles;
  state.calls.emplace_back(entryPoint);
}

// Looks up with find, since operator[] would add an entry for each name asked about.
int resultOf(const char* entryPoint) {
  auto found = state.results.find(entryPoint);
  return found == state.results.end() ? 0 : found->second;
}

// Copies what fits and reports the full size, so a short buffer shows up as an answer above its
// capacity. With the text "abc" and capacity 2 it writes 'a' and 'b' and returns 4; with three
// bytes and capacity 2 it writes two and returns 3. The terminator is counted for text but not
// written.
template <class Unit>
int answerSized(FakeSized<Unit>& sized, Unit* buffer, int capacity) {
  sized.capacities.push_back(capacity);
  // The capacity is raised to 0 before the cast: -1 as size_t would be huge, and min would then
  // pick the whole value. At count 0 the buffer isn't touched.
  auto count = std::min(sized.units.size(), static_cast<std::size_t>(std::max(capacity, 0)));
  std::copy_n(sized.units.begin(), count, buffer);
  int needed = static_cast<int>(sized.units.size()) + (std::is_same_v<Unit, wchar_t> ? 1 : 0);
  // A scripted answer replaces only the returned number; the units are already copied, so a test
  // can make the two disagree.
  return sized.answer.value_or(needed);
}

// Building a wstring from a null pointer is undefined, so null is recorded as empty text and the
// two can't be told apart in the state.
std::wstring text(const wchar_t* value) { return value != nullptr ? std::wstring(value) : std::wstring(); }

// Each setter call overwrites lastSet; of earlier ones only the names remain, in calls.
void recordSet(libvexo_handle handle, const char* entryPoint, int paramId, vexo10::fake::FakeValue value) {
  record(handle, entryPoint);
  state.lastSet = {entryPoint, paramId, std::move(value)};
}

}  // namespace

extern "C" {

FakeDriver* fake_driver() { return &state; }

int libvexo_create(libvexo_handle* handle) {
  state.calls.emplace_back("libvexo_create");
  *handle = &state;
  // The handle is written whatever the result, so a scripted failure such as -2 still leaves the
  // caller with a non-null handle.
  return state.createResult;
}

int libvexo_create_with_id(libvexo_handle* handle, const wchar_t* id) {
  state.calls.emplace_back("libvexo_create_with_id");
  state.createdId = text(id);
  *handle = &state;
  return state.createResult;
}

void libvexo_destroy(libvexo_handle* handle) {
  // Must read the handle before it is cleared below, or each destroy would count as a foreign
  // handle. The state itself is not freed, so tests can read destroys afterwards.
  record(*handle, "libvexo_destroy");
  ++state.destroys;
  *handle = nullptr;
}

const char* libvexo_get_version_string(libvexo_handle handle) {
  record(handle, "libvexo_get_version_string");
  return state.version != nullptr ? state.version : VEXO_FAKE_VARIANT_TEXT;
}

int libvexo_set_settings(libvexo_handle handle, const wchar_t* settings) {
  record(handle, "libvexo_set_settings");
  // Kept even when the scripted result is a failure.
  state.settingsSet = text(settings);
  return resultOf("libvexo_set_settings");
}

int libvexo_get_settings(libvexo_handle handle, wchar_t* buffer, int capacity) {
  record(handle, "libvexo_get_settings");
  return answerSized(state.settings, buffer, capacity);
}

void libvexo_set_single_setting(libvexo_handle handle, const wchar_t* key, const wchar_t* value) {
  record(handle, "libvexo_set_single_setting");
  state.keys.push_back(text(key));
  state.singleValue = text(value);
}

int libvexo_get_single_setting(libvexo_handle handle, const wchar_t* key, wchar_t* buffer, int capacity) {
  record(handle, "libvexo_get_single_setting");
  // Added once per call: a caller that asks again with a larger buffer leaves the same key twice.
  // Setter calls add to the same list.
  state.keys.push_back(text(key));
  return answerSized(state.singleSetting, buffer, capacity);
}

int libvexo_is_opened(libvexo_handle handle) {
  record(handle, "libvexo_is_opened");
  return state.isOpened;
}

int libvexo_error_code(libvexo_handle handle) {
  record(handle, "libvexo_error_code");
  return state.errorCode;
}

int libvexo_error_description(libvexo_handle handle, wchar_t* buffer, int capacity) {
  record(handle, "libvexo_error_description");
  return answerSized(state.errorDescription, buffer, capacity);
}

int libvexo_error_recommendation(libvexo_handle handle, wchar_t* buffer, int capacity) {
  record(handle, "libvexo_error_recommendation");
  return answerSized(state.errorRecommendation, buffer, capacity);
}

int libvexo_reset_error(libvexo_handle handle) {
  record(handle, "libvexo_reset_error");
  // Clears the code only; the description and recommendation stay, and a scripted failure result
  // doesn't prevent the clearing.
  state.errorCode = 0;
  return resultOf("libvexo_reset_error");
}

// The three setter families differ only in their names.
#define FAKE_SETTERS(prefix)                                                                               \
  void prefix##bool(libvexo_handle handle, int id, int value) { recordSet(handle, #prefix "bool", id, value); } \
  void prefix##int(libvexo_handle handle, int id, unsigned int value) {                                     \
    recordSet(handle, #prefix "int", id, value);                                                            \
  }                                                                                                         \
  void prefix##double(libvexo_handle handle, int id, double value) {                                        \
    recordSet(handle, #prefix "double", id, value);                                                         \
  }                                                                                                         \
  void prefix##str(libvexo_handle handle, int id, const wchar_t* value) {                                   \
    recordSet(handle, #prefix "str", id, text(value));                                                      \
  }                                                                                                         \
  void prefix##bytearray(libvexo_handle handle, int id, const unsigned char* value, int size) {             \
    vexo10::fake::FakeBytes bytes{value == nullptr, {}};                                                 \
    if (value != nullptr) bytes.bytes.assign(value, value + size);                                          \
    recordSet(handle, #prefix "bytearray", id, bytes);                                                      \
  }                                                                                                         \
  void prefix##datetime(libvexo_handle handle, int id, int year, int month, int day, int hour, int minute,  \
                        int second) {                                                                       \
    recordSet(handle, #prefix "datetime", id, std::array<int, 6>{year, month, day, hour, minute, second});  \
  }
// The prefix is both pasted into the function name and turned into the recorded string, so
// libvexo_set_param_ gives libvexo_set_param_bool under that same name. The variant keeps the
// argument's C type: a bool is stored as int, an int as unsigned int. A null byte array is marked
// null and its size ignored, while a non-null one of size 0 is stored as empty and not null.
FAKE_SETTERS(libvexo_set_param_)
FAKE_SETTERS(libvexo_set_user_param_)
FAKE_SETTERS(libvexo_set_non_printable_param_)

int libvexo_get_param_bool(libvexo_handle handle, int id) {
  record(handle, "libvexo_get_param_bool");
  // The id is only recorded; the answer is the same for every id.
  state.paramIds.push_back(id);
  return state.paramBool;
}

unsigned int libvexo_get_param_int(libvexo_handle handle, int id) {
  record(handle, "libvexo_get_param_int");
  state.paramIds.push_back(id);
  return state.paramInt;
}

double libvexo_get_param_double(libvexo_handle handle, int id) {
  record(handle, "libvexo_get_param_double");
  state.paramIds.push_back(id);
  return state.paramDouble;
}

int libvexo_get_param_str(libvexo_handle handle, int id, wchar_t* buffer, int capacity) {
  record(handle, "libvexo_get_param_str");
  state.paramIds.push_back(id);
  return answerSized(state.paramString, buffer, capacity);
}

int libvexo_get_param_bytearray(libvexo_handle handle, int id, unsigned char* buffer, int capacity) {
  record(handle, "libvexo_get_param_bytearray");
  state.paramIds.push_back(id);
  return answerSized(state.paramBytes, buffer, capacity);
}

void libvexo_get_param_datetime(libvexo_handle handle, int id, int* year, int* month, int* day, int* hour,
                                int* minute, int* second) {
  record(handle, "libvexo_get_param_datetime");
  state.paramIds.push_back(id);
  // Same order as the array the datetime setters store, year first and second last.
  auto& f = state.paramDateTime;
  *year = f[0], *month = f[1], *day = f[2], *hour = f[3], *minute = f[4], *second = f[5];
}

int libvexo_is_param_available(libvexo_handle handle, int id) {
  record(handle, "libvexo_is_param_available");
  state.paramIds.push_back(id);
  return state.paramAvailable;
}

int libvexo_log_write_ex(libvexo_handle handle, const wchar_t* tag, int level, const wchar_t* message) {
  record(handle, "libvexo_log_write_ex");
  state.logTag = text(tag);
  state.logLevel = level;
  state.logMessage = text(message);
  return resultOf("libvexo_log_write_ex");
}

int libvexo_change_label(libvexo_handle handle, const wchar_t* label) {
  record(handle, "libvexo_change_label");
  state.label = text(label);
  return resultOf("libvexo_change_label");
}

int libvexo_show_properties(libvexo_handle handle, int parentType, void* parent) {
  record(handle, "libvexo_show_properties");
  state.parentType = parentType;
  state.parent = parent;
  return resultOf("libvexo_show_properties");
}

const char* libvexo_service_call(libvexo_handle handle, const char* task) {
  record(handle, "libvexo_service_call");
  // Runs after the call is recorded but before the task is stored, so while the hook holds the
  // call, calls already names it and task still has its former value.
  if (state.duringServiceCall) state.duringServiceCall();
  state.task = task;
  return state.serviceAnswer;
}

// Only the entry point's name is used here: it names the function, the recorded call and the key
// under which a test scripts its result.
#define VEXO_SIMPLE(Method, entry_point)  \
  int entry_point(libvexo_handle handle) { \
    record(handle, #entry_point);          \
    return resultOf(#entry_point);         \
  }
#include "pkg/vexo/entry_points.def"

}  // extern "C"

// Each export has the shape of its slot.
#define VEXO_ENTRY(slot, entry_point, type) static_assert(std::is_same_v<decltype(&entry_point), type>);
#include "pkg/vexo/entry_points.def"
