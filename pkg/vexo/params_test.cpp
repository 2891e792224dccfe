/*
 * Follows parameter values in both directions between C++ and the library. The first tests call
 * toParamForm directly and compare the chosen form as text made by describe. The setter tests send
 * values through vexo and read from fake.lastSet which entry point was used and what it received.
 * The getter tests go the other way: they set the fake's answers and check the converted C++
 * value. Date-times from the library are read in the process's zone, so LocalZoneTest fixes that
 * zone for its tests, and at builds the expected instants.
 */
#include "pkg/vexo/params.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/vexo/ivexo.h"
#include "pkg/vexo/testlibs/fake_fixture.h"

namespace vexo10 {

// Stands outside the unnamed namespace because GoogleTest finds it by argument-dependent lookup in
// the namespace of ZonedDateTime. 14:07:09 on 5 March 2024 at three hours east prints as
// "1709636829 UTC+10800s".
void PrintTo(const ZonedDateTime& value, std::ostream* out) {
  *out << fmt::format("{} UTC{:+}s", value.time.time_since_epoch().count(), value.offset.count());
}

namespace {

using namespace std::chrono;
using fake::FakeBytes;
using fake::FakeTest;
using fake::FakeValue;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The form of a value, as text: "int 5", "double -5", "error Invalid parameter value 4294967296".
std::string describe(const Expected<ParamForm>& form) {
  // The error is handled first, since form may be dereferenced only when it holds a value.
  if (!form) return "error " + form.error().text();
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        // Each alternative of ParamForm has its own branch and there is no common return at the
        // end, so a new alternative needs a branch here too.
        if constexpr (std::is_same_v<T, bool>) return fmt::format("bool {}", value);
        if constexpr (std::is_same_v<T, unsigned int>) return fmt::format("int {}", value);
        if constexpr (std::is_same_v<T, double>) return fmt::format("double {}", value);
        if constexpr (std::is_same_v<T, std::string_view>) return fmt::format("str {}", value);
        if constexpr (std::is_same_v<T, DateTimeFields>) {
          return fmt::format("datetime {} {} {} {} {} {}", value.year, value.month, value.day, value.hour,
                             value.minute, value.second);
        }
        if constexpr (std::is_same_v<T, std::span<const uint8_t>>) {
          // The null mark shows that an empty array crosses as a null pointer and not merely as a
          // count of 0.
          return fmt::format("bytearray {}{}", value.size(), value.data() == nullptr ? " null" : "");
        }
      },
      *form);
}

// Takes the wall-clock time in the given offset and subtracts the offset to get UTC: 14:07:09 at
// 3h is stored as 11:07:09, and civilFields adds the 3h back.
ZonedDateTime at(sys_days date, seconds timeOfDay, seconds offset) {
  return {sys_seconds(date + timeOfDay - offset), offset};
}

TEST(ParamForm, EachKindTakesItsForm) {
  const uint8_t bytes[] = {1, 2, 3};
  // A typed variable is needed, as the literal nullptr has a type of its own and would not take
  // the const char* branch.
  const char* nullText = nullptr;
  // Forms view their text and bytes, so describe copies the result into a string while the
  // temporary argument is still alive. The integer cases sit on the limit: 4294967295 is the last
  // int and 4294967296 is refused, while negative values become doubles. In the last case 02:00
  // UTC on 1 January, read five hours west, is 21:00 on 31 December.
  const std::pair<std::string, std::string_view> cases[] = {
      {describe(toParamForm(true)), "bool true"},
      {describe(toParamForm(false)), "bool false"},
      {describe(toParamForm(uint8_t{200})), "int 200"},
      {describe(toParamForm(uint16_t{65535})), "int 65535"},
      {describe(toParamForm(uint32_t{0xFFFFFFFF})), "int 4294967295"},
      {describe(toParamForm(uint64_t{0xFFFFFFFF})), "int 4294967295"},
      {describe(toParamForm(uint64_t{0x100000000})), "error Invalid parameter value 4294967296"},
      {describe(toParamForm(UINT64_MAX)), "error Invalid parameter value 18446744073709551615"},
      {describe(toParamForm(int8_t{-5})), "double -5"},
      {describe(toParamForm(int16_t{-300})), "double -300"},
      {describe(toParamForm(5)), "int 5"},
      {describe(toParamForm(-5)), "double -5"},
      {describe(toParamForm(INT32_MIN)), "double -2147483648"},
      {describe(toParamForm(int64_t{4294967295})), "int 4294967295"},
      {describe(toParamForm(int64_t{4294967296})), "error Invalid parameter value 4294967296"},
      {describe(toParamForm(int64_t{-4294967296})), "double -4294967296"},
      {describe(toParamForm(1.5f)), "double 1.5"},
      {describe(toParamForm(0.1)), "double 0.1"},
      {describe(toParamForm(std::string("Чек"))), "str Чек"},
      {describe(toParamForm(std::string_view("view"))), "str view"},
      {describe(toParamForm("literal")), "str literal"},
      {describe(toParamForm(static_cast<const char*>("pointer"))), "str pointer"},
      {describe(toParamForm(nullText)), "error Invalid parameter type <nil>"},
      {describe(toParamForm(std::vector<uint8_t>{1, 2})), "bytearray 2"},
      {describe(toParamForm(std::span<const uint8_t>(bytes))), "bytearray 3"},
      {describe(toParamForm(std::vector<uint8_t>{})), "bytearray 0 null"},
      // The fields in the value's own offset, whatever the zone of the process.
      {describe(toParamForm(at(2024y / 3 / 5, 14h + 7min + 9s, 3h))), "datetime 2024 3 5 14 7 9"},
      {describe(toParamForm(ZonedDateTime{sys_days(2024y / 1 / 1) + 2h, -5h})), "datetime 2023 12 31 21 0 0"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST(ParamForm, ByteCountsBeyondIntAreRefused) {
  static const uint8_t byte = 0;
  // 2147483648 is one more than INT32_MAX, the smallest count refused. The shift is done in size_t
  // because the result does not fit an int.
  std::span<const uint8_t> huge(&byte, std::size_t{1} << 31);  // never read
  EXPECT_EQ(describe(toParamForm(huge)),
            "error Invalid parameter value: 2147483648 bytes exceed the int count of the library");
}

// Setters through the library.

TEST_F(FakeTest, SetParamPassesEachFormWithTheConvertedValue) {
  struct Case {
    // Holds the call rather than its status, so that each setter runs just before its own lastSet
    // is checked.
    std::function<Status(IVexo&)> set;
    std::string suffix;
    FakeValue received;
  };
  // The expected values show the conversion: bool arrives as 1 or 0, the int form as unsigned,
  // text as a wide string, and an empty vector as the null case of FakeBytes.
  const Case cases[] = {
      {[](IVexo& v) { return v.SetParam(1, true); }, "bool", 1},
      {[](IVexo& v) { return v.SetParam(1, false); }, "bool", 0},
      {[](IVexo& v) { return v.SetParam(1, 5); }, "int", 5u},
      {[](IVexo& v) { return v.SetParam(1, uint64_t{0xFFFFFFFF}); }, "int", 0xFFFFFFFFu},
      {[](IVexo& v) { return v.SetParam(1, -5); }, "double", -5.0},
      {[](IVexo& v) { return v.SetParam(1, int64_t{-4294967296}); }, "double", -4294967296.0},
      {[](IVexo& v) { return v.SetParam(1, 2.5); }, "double", 2.5},
      {[](IVexo& v) { return v.SetParam(1, std::string("Молоко \U0001F95B")); }, "str", std::wstring(L"Молоко \U0001F95B")},
      {[](IVexo& v) { return v.SetParam(1, std::vector<uint8_t>{0, 255}); }, "bytearray", FakeBytes{false, {0, 255}}},
      {[](IVexo& v) { return v.SetParam(1, std::vector<uint8_t>{}); }, "bytearray", FakeBytes{true, {}}},
      {[](IVexo& v) { return v.SetParam(1, at(2024y / 3 / 5, 14h + 7min + 9s, 3h)); }, "datetime",
       std::array<int, 6>{2024, 3, 5, 14, 7, 9}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.set(*vexo));
    EXPECT_EQ(fake.lastSet.entryPoint, "libvexo_set_param_" + c.suffix);
    EXPECT_EQ(fake.lastSet.paramId, 1);
    EXPECT_EQ(fake.lastSet.value, c.received) << c.suffix;
  }
}

// The user and non-printable families take the same forms through their own entry points.
TEST_F(FakeTest, UserAndNonPrintableSettersUseTheirOwnPrefix) {
  struct Case {
    Status status;
    std::string entryPoint;
    FakeValue received;
  };
  // The setter has already run as the argument when this body starts, so lastSet belongs to that
  // call. It is copied here because the next setter overwrites it, and a braced list evaluates its
  // elements in order.
  auto sent = [&](Status status) { return Case{status, fake.lastSet.entryPoint, fake.lastSet.value}; };
  const Case cases[] = {
      sent(vexo->SetUserParam(7, true)),
      sent(vexo->SetUserParam(7, 5u)),
      sent(vexo->SetUserParam(7, -5)),
      sent(vexo->SetUserParam(7, "text")),
      sent(vexo->SetUserParam(7, std::vector<uint8_t>{9})),
      sent(vexo->SetUserParam(7, at(2024y / 3 / 5, 0s, 0s))),
      sent(vexo->SetNonPrintableParam(8, true)),
      sent(vexo->SetNonPrintableParam(8, 5u)),
      sent(vexo->SetNonPrintableParam(8, -5)),
      sent(vexo->SetNonPrintableParam(8, "text")),
      sent(vexo->SetNonPrintableParam(8, std::vector<uint8_t>{9})),
      sent(vexo->SetNonPrintableParam(8, at(2024y / 3 / 5, 0s, 0s))),
  };
  const std::string_view forms[] = {"bool", "int", "double", "str", "bytearray", "datetime"};
  // The first six cases are the user family and the next six the non-printable one, both in the
  // order of forms. Index 8 gives forms[2], so libvexo_set_non_printable_param_double. New cases
  // must keep this layout.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string family = i < 6 ? "libvexo_set_user_param_" : "libvexo_set_non_printable_param_";
    EXPECT_TRUE(cases[i].status);
    EXPECT_EQ(cases[i].entryPoint, family + std::string(forms[i % 6]));
  }
  EXPECT_EQ(cases[2].received, FakeValue{-5.0});
  EXPECT_EQ(cases[11].received, (FakeValue{std::array<int, 6>{2024, 3, 5, 0, 0, 0}}));
}

TEST_F(FakeTest, RefusedValuesNeverReachTheLibrary) {
  auto status = vexo->SetParam(65546, int64_t{4294967296});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "Invalid parameter value 4294967296");
  EXPECT_FALSE(status.error().record().has_value());
  // The refusal comes from the conversion itself, so not even the library's error code is asked
  // for.
  EXPECT_THAT(fake.calls, IsEmpty());
}

// Getters.

TEST_F(FakeTest, PlainGettersConvertTheLibrarysResult) {
  // Nonzero is true here, negative included.
  fake.paramBool = -1;
  EXPECT_TRUE(vexo->GetParamBool(1));
  fake.paramBool = 0;
  EXPECT_FALSE(vexo->GetParamBool(1));
  fake.paramInt = 0xFFFFFFFF;
  EXPECT_EQ(vexo->GetParamInt(2), 4294967295u);  // zero-extended, not sign-extended
  fake.paramDouble = -12.75;
  EXPECT_EQ(vexo->GetParamDouble(3), -12.75);
  // Unlike GetParamBool, availability needs a positive result: -1 is true there but means not
  // available here.
  for (auto [result, available] : {std::pair{-1, false}, {0, false}, {1, true}, {2, true}}) {
    fake.paramAvailable = result;
    EXPECT_EQ(vexo->IsParamAvailable(4), available) << result;
  }
  // One id per read: two bool reads, one int, one double and the four rounds of the loop.
  EXPECT_THAT(fake.paramIds, ElementsAre(1, 1, 2, 3, 4, 4, 4, 4));
}

// One reading of a byte array: stored is how many bytes the fake holds, answer the count it
// reports if that differs, capacities the buffer sizes it must be offered in order, and expected
// the length of the result.
struct BytesCase {
  std::string_view name;
  std::size_t stored;
  std::optional<int> answer;  // default: the stored count
  std::vector<int> capacities;
  std::size_t expected;

  friend void PrintTo(const BytesCase& c, std::ostream* out) { *out << c.name; }
};

class ByteArrayTest : public FakeTest, public ::testing::WithParamInterface<BytesCase> {};

TEST_P(ByteArrayTest, ReadsThroughTheSizeRule) {
  const auto& c = GetParam();
  std::vector<uint8_t> stored(c.stored);
  // Neighbouring bytes differ and the first is 1, so a shifted or zero-filled result does not
  // pass.
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<uint8_t>(i * 7 + 1);
  fake.paramBytes = {stored, c.answer, {}};
  auto bytes = vexo->GetParamByteArray(66336);
  EXPECT_EQ(fake.paramBytes.capacities, c.capacities);
  // Cuts the reference data to the expected length, which for the Negative and Huge cases leaves
  // nothing of the ten stored bytes.
  stored.resize(c.expected);
  EXPECT_EQ(bytes, stored);
}

// The first read offers 128 bytes. A larger count leads to a second read with exactly that size,
// so 129 gives capacities 128 and 129. A count of -1 or INT_MAX gives an empty result with no
// second read.
INSTANTIATE_TEST_SUITE_P(Sizes, ByteArrayTest,
                         ::testing::Values(BytesCase{"Zero", 0, std::nullopt, {128}, 0},
                                           BytesCase{"Five", 5, std::nullopt, {128}, 5},
                                           BytesCase{"Exactly128", 128, std::nullopt, {128}, 128},
                                           BytesCase{"Needs129", 129, std::nullopt, {128, 129}, 129},
                                           BytesCase{"Needs300", 300, std::nullopt, {128, 300}, 300},
                                           BytesCase{"Negative", 10, -1, {128}, 0},
                                           BytesCase{"Huge", 10, INT_MAX, {128}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Date-times are read in the process's zone; a fixed zone makes the expected instants exact.
class LocalZoneTest : public FakeTest {
 protected:
  void SetUp() override {
    // The value is copied into a string because the setenv below may invalidate the pointer from
    // getenv.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // POSIX counts this offset from local time to UTC, so the minus sign means east.
    setenv("TZ", "MSK-3", 1);  // three hours east of UTC, no daylight saving
    tzset();
    // Comes after the zone is set, so whatever the base fixture prepares already runs in it.
    FakeTest::SetUp();
  }
  void TearDown() override {
    // The zone belongs to the whole process, so it is put back for the tests that follow; a TZ
    // that was not set before is removed again.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    FakeTest::TearDown();
  }

 private:
  // No value means that TZ was not set when the test began.
  std::optional<std::string> saved_;
};

TEST_F(LocalZoneTest, DateTimeFieldsCarryOverAsOnACalendar) {
  // The carries follow the calendar: day 0 of March 2024 is 29 February, as the year is a leap
  // year, and hour 24 with second 60 on 31 December is 00:01 on 1 January. With six zeros, month 0
  // steps back to December of year -1 and day 0 from there to 30 November.
  const std::pair<std::array<int, 6>, ZonedDateTime> cases[] = {
      {{2024, 3, 5, 14, 7, 9}, at(2024y / 3 / 5, 14h + 7min + 9s, 3h)},
      {{2024, 13, 1, 0, 0, 0}, at(2025y / 1 / 1, 0s, 3h)},
      {{2024, 3, 0, 0, 0, 0}, at(2024y / 2 / 29, 0s, 3h)},
      {{2024, 0, 1, 0, 0, 0}, at(2023y / 12 / 1, 0s, 3h)},
      {{2024, 12, 31, 23, 59, 60}, at(2025y / 1 / 1, 0s, 3h)},
      {{2024, 12, 31, 24, 0, 60}, at(2025y / 1 / 1, 1min, 3h)},
      {{0, 0, 0, 0, 0, 0}, at(year(-1) / 11 / 30, 0s, 3h)},
  };
  for (const auto& [fields, expected] : cases) {
    fake.paramDateTime = fields;
    EXPECT_EQ(vexo->GetParamDateTime(30), expected) << fields[0] << "-" << fields[1] << "-" << fields[2];
  }
}

TEST_F(LocalZoneTest, DateTimeOutsideTheSystemsRangeReadsAsTheEmptyValue) {
  // INT_MIN less 1900 does not fit the int of struct tm, so localDateTime gives up before it calls
  // mktime. The result then has offset 0 rather than the zone's 3h.
  fake.paramDateTime = {INT_MIN, INT_MIN, 1, 0, 0, 0};
  EXPECT_EQ(vexo->GetParamDateTime(30), ZonedDateTime{});
}

}  // namespace
}  // namespace vexo10
