#pragma once
// A scripted stand-in for the driver library, for the binding's own tests: every answer is set
// by the test and every call is recorded. The library exports fake_driver(), which returns its
// one state object; tests reset it before each case. Single-threaded use only.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vexo10::fake {

// A sized getter: writes up to `capacity` of `units` into the caller's buffer and answers
// `answer`, by default the size the whole value needs (a terminator included for text).
template <class Unit>
struct FakeSized {
  std::vector<Unit> units;
  std::optional<int> answer;
  std::vector<int> capacities;  // the capacity of every call, in order
};

struct FakeBytes {
  bool null = false;
  std::vector<uint8_t> bytes;
  bool operator==(const FakeBytes&) const = default;
};

// The last value a setter received, in the C type of its form.
using FakeValue = std::variant<std::monostate, int, unsigned int, double, std::wstring, FakeBytes, std::array<int, 6>>;

struct FakeSetCall {
  std::string entryPoint;
  int paramId = 0;
  FakeValue value;
};

struct FakeDriver {
  // Creation; the handle handed out is the address of this object.
  int createResult = 0;
  std::wstring createdId;
  int destroys = 0;
  int foreignHandles = 0;            // calls that came with another handle than the one handed out
  std::vector<std::string> calls;    // entry points called, in order

  // Results of the int entry points by name (simple calls, set_settings, log_write_ex...); 0 if absent.
  std::map<std::string, int> results;
  int errorCode = 0;
  FakeSized<wchar_t> errorDescription, errorRecommendation, settings, singleSetting, paramString;
  FakeSized<uint8_t> paramBytes;
  const char* version = nullptr;  // null: the variant's name
  int isOpened = 0;

  // What the library received.
  std::wstring settingsSet;
  std::vector<std::wstring> keys;  // keys of the single-setting calls, in order
  std::wstring singleValue;
  FakeSetCall lastSet;
  std::vector<int> paramIds;       // ids of the getter calls, in order
  std::wstring logTag, logMessage, label;
  int logLevel = 0, parentType = 0;
  void* parent = nullptr;
  std::string task;

  // Getter answers.
  int paramBool = 0;
  unsigned int paramInt = 0;
  double paramDouble = 0;
  std::array<int, 6> paramDateTime{};
  int paramAvailable = 0;
  const char* serviceAnswer = nullptr;
  std::function<void()> duringServiceCall;  // runs inside libvexo_service_call, e.g. to hold it there
};

}  // namespace vexo10::fake

extern "C" vexo10::fake::FakeDriver* fake_driver();
