/*
 * Turns a JSON object into checked Settings, or into a BadSettings failure at the first fault
 * found. makeSettings lays the given top-level keys over the defaults and derives an identity from
 * everything but "Emulator". It then lets the "Emulator" section override that identity and fill
 * the controls, and last derives the numbers that are still empty from the final serial number.
 * The section readers store controls by entry-point name, and the Controls lookups find them again
 * by the same name, answering zero, null or an empty span when there is none.
 */
#include "emulator/settings.h"

#include <algorithm>
#include <cstdint>

#include "emulator/entry_names.h"

namespace emulator {
namespace {

using nlohmann::json;

// Where the emulated register is reached; the register's default identity derives from these,
// so the same settings always find "the same register".
const json& defaultObject() {
  // Built once and shared; makeSettings copies it before laying the given keys over it.
  static const json kDefaults = {{"ConnectionType", "TCP"}, {"IPAddress", "127.0.0.1"}, {"IPPort", 5555}};
  return kDefaults;
}

constexpr std::string_view kDefaultFailure = "Сбой, заданный в настройках эмулятора";

// Pairs a JSON key with a pointer to the Identity member it sets, so one lookup serves all the
// text fields. A numeric field cannot go in this table, which is why FnFreeMemory has its own
// branch in readEmulator.
struct IdentityText {
  std::string_view key;
  std::string Identity::* field;
};

constexpr IdentityText kIdentityTexts[] = {
    {"SerialNumber", &Identity::serialNumber},   {"RegNumber", &Identity::regNumber},
    {"SerialNumberFn", &Identity::serialNumberFn}, {"Vatin", &Identity::vatin},
    {"ModelName", &Identity::modelName},         {"Developer", &Identity::developer},
    {"Manufacturer", &Identity::manufacturer},   {"FnVersion", &Identity::fnVersion},
    {"FnValidityDate", &Identity::fnValidityDate}, {"Firmware", &Identity::firmware},
};

// 64-bit FNV-1a; the multiplication is meant to wrap. The loop variable is unsigned so that bytes
// from 0x80 up are not sign-extended into the high bits. Any change here changes every derived
// serial, registration and storage number.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// `count` decimal digits drawn from the hash of `seed`.
std::string digitsOf(std::string_view seed, int count) {
  std::uint64_t hash = fnv1a(seed);
  std::string out(count, '0');
  // Fills from the right with the hash's lowest decimal digits: a hash of 1234567 gives "4567" for
  // a count of 4 and "001234567" for 9.
  for (int i = count - 1; i >= 0; --i, hash /= 10) out[i] = static_cast<char>('0' + hash % 10);
  return out;
}

// The unexpected value converts to an Outcome as well as to Expected<Settings>, so the readers and
// makeSettings can all return it directly.
std::unexpected<Failure> bad(const std::string& detail) {
  return fail(Code::BadSettings, "Неверные настройки: " + detail);
}

Identity defaultIdentity(const json& connection) {
  Identity id;
  // The dump lists keys in sorted order, so the order in which settings were given does not
  // matter. Types do: a port given as "5555" dumps differently from 5555 and so feeds the hash
  // another text.
  id.serialNumber = "00" + digitsOf(connection.dump(), 12);
  id.vatin = "7700000000";
  id.modelName = "VEXO-01F";
  id.developer = "OVRA";
  id.manufacturer = "OVRA";
  id.fnVersion = "fn-2 1.2";
  id.fnValidityDate = "2027-06-30";
  id.firmware = "5.8.100";
  id.fnFreeMemory = 250000;
  return id;
}

// Registration and fiscal-storage numbers follow the serial number unless given.
void deriveFromSerial(Identity& id) {
  // The prefixes "reg" and "fn" give the two numbers different hash inputs. An empty string counts
  // as not given, even when the settings set it explicitly.
  if (id.regNumber.empty()) id.regNumber = digitsOf("reg" + id.serialNumber, 16);
  if (id.serialNumberFn.empty()) id.serialNumberFn = "9999" + digitsOf("fn" + id.serialNumber, 12);
}

Outcome readDelays(const json& delays, Controls& controls) {
  if (!delays.is_object()) return bad("Emulator.Delay должен быть объектом");
  for (const auto& [name, ms] : delays.items()) {
    if (!isEntryPoint(name)) return bad("Emulator.Delay: неизвестный метод " + name);
    // Refuses negative numbers, fractions and strings, while 0 passes. JSON built in C++ from a
    // signed int is refused as well, even when positive, because nlohmann stores it as a signed
    // integer.
    if (!ms.is_number_unsigned()) return bad("Emulator.Delay." + name + " должен быть числом миллисекунд");
    controls.delays[name] = std::chrono::milliseconds(ms.get<std::uint64_t>());
  }
  return {};
}

Outcome readFailures(const json& failures, Controls& controls) {
  if (!failures.is_object()) return bad("Emulator.Fail должен быть объектом");
  for (const auto& [name, control] : failures.items()) {
    if (!canFail(name)) return bad("Emulator.Fail: метод " + name + " не возвращает ошибок");
    // The order matters: operator[] on a const object must not be used with a missing key, so
    // contains comes before it. A zero code is refused along with missing and non-integer ones.
    if (!control.is_object() || !control.contains("code") || !control["code"].is_number_integer() || control["code"] == 0)
      return bad("Emulator.Fail." + name + ": нужен ненулевой \"code\"");
    Failure f{control["code"].get<int>(), control.value("description", std::string(kDefaultFailure)),
              control.value("recommendation", std::string())};
    controls.failures[name] = std::move(f);
  }
  return {};
}

// The creators run before an instance has settings, so a crash named for them could never happen.
bool canCrash(std::string_view name) {
  return isEntryPoint(name) && name != "libvexo_create" && name != "libvexo_create_with_id";
}

struct CrashKind {
  std::string_view name;
  CrashControl control;
};

constexpr CrashKind kCrashKinds[] = {
    {"segv", {Crash::Segv, false}},        {"abort", {Crash::Abort, false}},       {"hang", {Crash::Hang, false}},
    {"segv-after", {Crash::Segv, true}}, {"abort-after", {Crash::Abort, true}}, {"hang-after", {Crash::Hang, true}},
};

Outcome readCrashes(const json& crashes, Controls& controls) {
  if (!crashes.is_object()) return bad("Emulator.Crash должен быть объектом");
  for (const auto& [name, kind] : crashes.items()) {
    if (!canCrash(name)) return bad("Emulator.Crash: неизвестный метод " + name);
    // Anything but a string becomes empty text, which matches no kind and so ends in the same
    // message as a misspelt one.
    const std::string text = kind.is_string() ? kind.get<std::string>() : std::string();
    auto found = std::ranges::find(kCrashKinds, text, &CrashKind::name);
    if (found == std::end(kCrashKinds))
      return bad("Emulator.Crash." + name +
                 " должен быть \"segv\", \"abort\", \"hang\", \"segv-after\", \"abort-after\" или \"hang-after\"");
    controls.crashes[name] = found->control;
  }
  return {};
}

struct AttemptName {
  std::string_view name;
  AttemptKind kind;
};

constexpr AttemptName kAttemptNames[] = {
    {"ptrace", AttemptKind::Ptrace},
    {"process_vm_readv", AttemptKind::ProcessVmReadv},
    {"allocate", AttemptKind::Allocate},
};

Outcome readAttempts(const json& attempts, Controls& controls) {
  if (!attempts.is_object()) return bad("Emulator.Attempt должен быть объектом");
  for (const auto& [name, calls] : attempts.items()) {
    if (!canFail(name)) return bad("Emulator.Attempt: метод " + name + " не возвращает ошибок");
    if (!calls.is_object()) return bad("Emulator.Attempt." + name + " должен быть объектом");
    // Calls are collected in the JSON object's key order, not as written: allocate, then
    // process_vm_readv, then ptrace. The list is stored only once each of its calls has passed.
    std::vector<Attempt> tried;
    for (const auto& [call, number] : calls.items()) {
      auto found = std::ranges::find(kAttemptNames, call, &AttemptName::name);
      if (found == std::end(kAttemptNames)) return bad("Emulator.Attempt." + name + ": неизвестный вызов " + call);
      // The type is tested before the value is read, so a negative number never reaches get.
      // 2147483647 passes and 2147483648 is refused.
      if (!number.is_number_unsigned() || number.get<std::uint64_t>() > 0x7fffffff)
        return bad("Emulator.Attempt." + name + "." + call + " должен быть числом");
      tried.push_back({found->kind, number.get<std::uint64_t>()});
    }
    controls.attempts[name] = std::move(tried);
  }
  return {};
}

// Writes straight into `s`, so a failure can leave it half filled; makeSettings then returns the
// error and drops it.
Outcome readEmulator(const json& section, Settings& s) {
  if (!section.is_object()) return bad("Emulator должен быть объектом");
  for (const auto& [key, value] : section.items()) {
    auto text = std::ranges::find(kIdentityTexts, key, &IdentityText::key);
    if (text != std::end(kIdentityTexts)) {
      if (!value.is_string()) return bad("Emulator." + key + " должен быть строкой");
      s.identity.*text->field = value.get<std::string>();
    } else if (key == "FnFreeMemory") {
      if (!value.is_number_unsigned()) return bad("Emulator.FnFreeMemory должен быть числом");
      s.identity.fnFreeMemory = value.get<unsigned>();
    } else if (key == "Connect") {
      if (!value.is_boolean()) return bad("Emulator.Connect должен быть true или false");
      s.controls.connect = value.get<bool>();
    } else if (key == "Delay") {
      if (auto r = readDelays(value, s.controls); !r) return r;
    } else if (key == "Fail") {
      if (auto r = readFailures(value, s.controls); !r) return r;
    } else if (key == "Crash") {
      if (auto r = readCrashes(value, s.controls); !r) return r;
    } else if (key == "Attempt") {
      if (auto r = readAttempts(value, s.controls); !r) return r;
    } else {
      // A misspelt control fails the whole call instead of being ignored. Unknown keys outside
      // "Emulator" are kept, and they take part in the default serial number.
      return bad("неизвестный ключ Emulator." + key);
    }
  }
  return {};
}

}  // namespace

std::chrono::milliseconds Controls::delayOf(std::string_view entry) const {
  auto it = delays.find(entry);
  return it == delays.end() ? std::chrono::milliseconds(0) : it->second;
}

// The pointer leads into the map, so it holds only while these Controls live and the entry stays;
// the same goes for crashOf and the span from attemptsOf.
const Failure* Controls::failureOf(std::string_view entry) const {
  auto it = failures.find(entry);
  return it == failures.end() ? nullptr : &it->second;
}

const CrashControl* Controls::crashOf(std::string_view entry) const {
  auto it = crashes.find(entry);
  return it == crashes.end() ? nullptr : &it->second;
}

std::span<const Attempt> Controls::attemptsOf(std::string_view entry) const {
  auto it = attempts.find(entry);
  return it == attempts.end() ? std::span<const Attempt>() : std::span<const Attempt>(it->second);
}

Expected<Settings> makeSettings(const json& given) try {
  if (!given.is_object()) return bad("ожидается объект JSON");
  Settings s;
  s.all = defaultObject();
  // The overlay is one level deep: a given object replaces the default value whole and is not
  // merged with it.
  for (const auto& [key, value] : given.items()) s.all[key] = value;
  json connection = s.all;
  // Test controls must not change which register is meant, so they are taken out before the serial
  // number is drawn from the rest.
  connection.erase("Emulator");
  s.identity = defaultIdentity(connection);
  if (s.all.contains("Emulator"))
    if (auto r = readEmulator(s.all["Emulator"], s); !r) return std::unexpected(r.error());
  // Has to follow readEmulator: a serial number given there must be the one the other two numbers
  // are drawn from.
  deriveFromSerial(s.identity);
  return s;
} catch (const json::exception& e) {
  return bad(e.what());
}

// Dereferenced unchecked because an empty object brings no "Emulator" section, so none of the
// checks that could fail is run.
Settings defaultSettings() { return *makeSettings(json::object()); }

}  // namespace emulator
