/*
 * Checks the conversions between UTF-8 and wide units at both widths on any platform, by
 * instantiating the templates with char32_t and char16_t rather than wchar_t. One table of texts
 * drives encoding and reading back together, and two more hold the malformed units that each width
 * refuses, with the exact error text. The last tests cover where reading stops and the two public
 * functions, which pick their half by the size of wchar_t.
 */
#include "pkg/vexo/wide_string.h"

#include <gtest/gtest.h>

namespace vexo10 {
namespace {

// The terminator stays in the string as an ordinary element, so comparing with the expected units
// also checks that exactly one zero was appended.
std::u32string fromWidth4(std::string_view text) {
  auto units = stringToWchar4<char32_t>(text);
  return {units.begin(), units.end()};
}
std::u16string fromWidth2(std::string_view text) {
  auto units = stringToWchar2<char16_t>(text);
  return {units.begin(), units.end()};
}

struct EncodeCase {
  std::string_view name;
  std::string_view utf8;
  std::u32string units4;  // terminator included
  std::u16string units2;
  // Differs from utf8 where invalid bytes became U+FFFD or an embedded zero cuts the text short.
  std::string_view readBack;

  friend void PrintTo(const EncodeCase& c, std::ostream* out) { *out << c.name; }
};

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, BothWidthsStoreTheUnitsAndReadBack) {
  const auto& c = GetParam();
  auto units4 = fromWidth4(c.utf8);
  auto units2 = fromWidth2(c.utf8);
  EXPECT_EQ(units4, c.units4);
  EXPECT_EQ(units2, c.units2);
  EXPECT_EQ(wchar4ToString(std::span<const char32_t>(units4)).value(), c.readBack);
  EXPECT_EQ(wchar2ToString(std::span<const char16_t>(units2)).value(), c.readBack);
}

using namespace std::string_view_literals;
// U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200,
// give 0xDE00. Decoding resumes one byte after a failure, so ED A0 80 yields three U+FFFD: A0 is
// above the 0x9F allowed after ED, then A0 and 80 are strays.
INSTANTIATE_TEST_SUITE_P(
    Texts, EncodeTest,
    ::testing::Values(
        EncodeCase{"Empty", "", {0}, {0}, ""},
        EncodeCase{"Ascii", "abc", {0x61, 0x62, 0x63, 0}, {0x61, 0x62, 0x63, 0}, "abc"},
        EncodeCase{"Euro", "\u20AC", {0x20AC, 0}, {0x20AC, 0}, "\u20AC"},
        EncodeCase{"Cyrillic", "Чек", {0x427, 0x435, 0x43A, 0}, {0x427, 0x435, 0x43A, 0}, "Чек"},
        EncodeCase{"Supplementary", "\U0001F600", {0x1F600, 0}, {0xD83D, 0xDE00, 0}, "\U0001F600"},
        EncodeCase{"LastCodePoint", "\xF4\x8F\xBF\xBF", {0x10FFFF, 0}, {0xDBFF, 0xDFFF, 0}, "\xF4\x8F\xBF\xBF"},
        EncodeCase{"InvalidByte", "\xFF", {0xFFFD, 0}, {0xFFFD, 0}, "\uFFFD"},
        EncodeCase{"StrayContinuation", "a\x80z", {0x61, 0xFFFD, 0x7A, 0}, {0x61, 0xFFFD, 0x7A, 0}, "a\uFFFDz"},
        EncodeCase{"Overlong", "\xC0\xAF", {0xFFFD, 0xFFFD, 0}, {0xFFFD, 0xFFFD, 0}, "\uFFFD\uFFFD"},
        EncodeCase{"EncodedSurrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0}, {0xFFFD, 0xFFFD, 0xFFFD, 0},
                   "\uFFFD\uFFFD\uFFFD"},
        EncodeCase{"AboveLastCodePoint", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0},
                   {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0}, "\uFFFD\uFFFD\uFFFD\uFFFD"},
        EncodeCase{"Truncated", "\xE2\x82", {0xFFFD, 0xFFFD, 0}, {0xFFFD, 0xFFFD, 0}, "\uFFFD\uFFFD"},
        // The library sees the text end at U+0000.
        EncodeCase{"EmbeddedNul", "a\0b"sv, {0x61, 0, 0x62, 0}, {0x61, 0, 0x62, 0}, "a"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DecodeError4 {
  std::u32string units;
  std::string_view error;
};

// The position counts units from zero. 0xFFFFFFFF becomes -1 as a signed value and fails the lower
// bound.
TEST(WideToText, Width4RefusesUnitsThatAreNoScalarValue) {
  for (const auto& c : {DecodeError4{{0x41, 0xD800, 0}, "Invalid rune at position 1"},
                        DecodeError4{{0xDFFF}, "Invalid rune at position 0"},
                        DecodeError4{{0x41, 0x42, 0x110000, 0}, "Invalid rune at position 2"},
                        DecodeError4{{0xFFFFFFFF, 0}, "Invalid rune at position 0"}}) {
    auto text = wchar4ToString(std::span<const char32_t>(c.units));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), c.error);
  }
}

struct DecodeError2 {
  std::u16string units;
  std::string_view error;
};

// Two high surrogates in a row fail at the first, though a valid pair starts at the second. In the
// last case the buffer ends after a high surrogate; the absent unit counts as zero, so nothing
// past the end is read.
TEST(WideToText, Width2RefusesSurrogatesOutOfPairs) {
  for (const auto& c : {DecodeError2{{0xDC00, 0}, "Invalid surrogate pair at position 0"},
                        DecodeError2{{0x41, 0xD83D, 0}, "Invalid surrogate pair at position 1"},
                        DecodeError2{{0xD83D, 0x41, 0}, "Invalid surrogate pair at position 0"},
                        DecodeError2{{0xD83D, 0xD83D, 0xDE00, 0}, "Invalid surrogate pair at position 0"},
                        DecodeError2{{0x41, 0xD83D}, "Invalid surrogate pair at position 1"}}) {
    auto text = wchar2ToString(std::span<const char16_t>(c.units));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), c.error);
  }
}

TEST(WideToText, StopsAtTheFirstZeroOrTheEndOfTheBuffer) {
  std::u32string stopped = {0x61, 0, 0x62, 0};
  std::u32string unterminated = {0x61, 0x62};
  // The low half of the pair is the buffer's last unit, the furthest a pair may reach.
  std::u16string unterminated2 = {0x61, 0xD83D, 0xDE00};
  EXPECT_EQ(wchar4ToString(std::span<const char32_t>(stopped)).value(), "a");
  EXPECT_EQ(wchar4ToString(std::span<const char32_t>(unterminated)).value(), "ab");
  EXPECT_EQ(wchar2ToString(std::span<const char16_t>(unterminated2)).value(), "a\U0001F600");
}

TEST(WideToText, PlatformConversionsUseTheWidthOfWcharT) {
  std::string text = "Смена \U0001F600 №5";
  auto buffer = StringToWcharT(text);
  // Ten code points and the terminator make 11 units; at two bytes the emoji takes one more.
  EXPECT_EQ(buffer.size(), VEXO10_SIZEOF_WCHAR_T == 4 ? 11u : 12u);
  EXPECT_EQ(buffer.back(), L'\0');
  EXPECT_EQ(WcharTToString(buffer).value(), text);
}

}  // namespace
}  // namespace vexo10
