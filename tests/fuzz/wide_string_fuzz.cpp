// Text at the driver boundary in both directions, for the platform's wchar_t and for both unit
// widths: any UTF-8 input converts without harm, valid text survives the round trip, and any
// buffer the library might fill is read within its bounds, refused or turned into valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/vexo/wide_string.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    char32_t cp = length == 1 ? c : c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

template <class Unit>
std::vector<Unit> unitsOf(const uint8_t* data, size_t size) {
  std::vector<Unit> units(size / sizeof(Unit));
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * sizeof(Unit));
  return units;
}

// UTF-8 to units and back: the text up to its first NUL, invalid bytes as U+FFFD.
template <class Unit>
void roundTrip(std::string_view text, auto toUnits, auto toText) {
  const std::vector<Unit> units = toUnits(text);
  FUZZ_CHECK(!units.empty() && units.back() == Unit{});
  const auto back = toText(std::span<const Unit>(units));
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(isValidUtf8(*back));
  const std::string_view head = text.substr(0, text.find('\0'));
  if (isValidUtf8(head)) FUZZ_CHECK(*back == head);
}

// Units a library wrote: read to the first zero unit at most; a text, if any, is valid UTF-8
// and converts back to the same units.
template <class Unit>
void fromLibrary(std::span<const Unit> units, auto toUnits, auto toText) {
  const auto text = toText(units);
  if (!text) return;
  FUZZ_CHECK(isValidUtf8(*text));
  const std::vector<Unit> again = toUnits(*text);
  size_t length = 0;
  while (length < units.size() && units[length] != Unit{}) ++length;
  FUZZ_CHECK(again.size() == length + 1);
  FUZZ_CHECK(std::equal(again.begin(), again.end() - 1, units.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto to4 = [](std::string_view t) { return vexo10::stringToWchar4<char32_t>(t); };
  auto from4 = [](std::span<const char32_t> u) { return vexo10::wchar4ToString<char32_t>(u); };
  auto to2 = [](std::string_view t) { return vexo10::stringToWchar2<char16_t>(t); };
  auto from2 = [](std::span<const char16_t> u) { return vexo10::wchar2ToString<char16_t>(u); };
  auto toW = [](std::string_view t) { return vexo10::StringToWcharT(t); };
  auto fromW = [](std::span<const wchar_t> u) { return vexo10::WcharTToString(u); };

  roundTrip<char32_t>(text, to4, from4);
  roundTrip<char16_t>(text, to2, from2);
  roundTrip<wchar_t>(text, toW, fromW);

  const auto units4 = unitsOf<char32_t>(data, size);
  const auto units2 = unitsOf<char16_t>(data, size);
  const auto unitsW = unitsOf<wchar_t>(data, size);
  fromLibrary<char32_t>(units4, to4, from4);
  fromLibrary<char16_t>(units2, to2, from2);
  fromLibrary<wchar_t>(unitsW, toW, fromW);
  return 0;
}
