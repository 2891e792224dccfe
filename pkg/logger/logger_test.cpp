/*
 * Sends events through the logger's chained calls and reads back the bytes that reached the log
 * file or standard error. The fixture gives each test a temporary folder and makes loggers on one
 * path in it. Lines are matched whole by regular expression, or by a known part. The minimum level
 * is shared by the whole process, so a test makes a logger with the level it needs before it sends
 * events. The last two tests need no logger: they cover the default folder and the environment
 * helpers.
 */
#include "pkg/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "pkg/logger/env.h"
#include "pkg/logger/test_util.h"

namespace logger {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;
using testing::SplitLines;
using testing::TempDir;

// The fraction is optional and has one to three digits, the last of them not a zero: .5, .05 and
// .123 match, while .120 does not, as it has to be written .12. A whole second has no point at
// all.
constexpr const char* kTime = R"("time":"\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d(\.\d{0,2}[1-9])?")";

class LoggerTest : public ::testing::Test {
 protected:
  // The extra options follow the log file. Each call makes a new logger on the same path_, so
  // loggers made in turn within a test append to one file.
  std::shared_ptr<Logger> FileLogger(std::initializer_list<Option> extra = {}) {
    std::vector<Option> options{LogFile(path_)};
    options.insert(options.end(), extra);
    return New(options);
  }
  // Reads the file afresh while the logger may still be open, so the tests rely on an event being
  // in the file by the time Msg returns.
  std::vector<std::string> Lines() { return SplitLines(ReadFile(path_)); }

  // Declared before path_, whose initialiser uses it: members are initialised in the order of
  // declaration.
  TempDir dir_;
  std::string path_ = dir_ / "qgs_vexo.log";
};

TEST_F(LoggerTest, LineHasLevelFieldsInOrderTimeAndMessage) {
  auto log = FileLogger();
  log->Info()
      .Str("address", "127.0.0.1:41994")
      .Int("socket", -53712)
      .Bool("ok", true)
      .Json("msg_json <", {{"serial", "0123"}, {"ids", {1, 2}}})
      .Msg("Клиент подключен");
  const std::string text = ReadFile(path_);
  // The match has to cover the whole file, so one event gives one line, its break included, and
  // nothing else. Fields keep the order of the calls, but keys inside the JSON value come out
  // sorted, ids before serial, as nlohmann::json stores them.
  EXPECT_TRUE(std::regex_match(text, std::regex(std::string(R"(\{"level":"info","address":"127\.0\.0\.1:41994",)") +
                                                R"("socket":-53712,"ok":true,"msg_json <":\{"ids":\[1,2\],"serial":"0123"\},)" +
                                                kTime + R"(,"msg":"Клиент подключен"\}\n)")))
      << text;
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(LoggerTest, EmptyMessageLeavesOutMsgAndTrailingBreakStaysEscaped) {
  auto log = FileLogger();
  log->Error().Str("k", "v").Msg("");
  log->Info().Msg("Клиент отключен\n");
  // The break inside the second message is written as a backslash and an n, so two events still
  // make two lines.
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The closing brace follows the time directly: an empty message leaves no msg key, rather than
  // an empty one.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(R"(\{"level":"error","k":"v",)") + kTime + R"(\})")))
      << lines[0];
  EXPECT_THAT(lines[1], HasSubstr(R"("msg":"Клиент отключен\n"})"));
}

TEST_F(LoggerTest, TextsAreEscapedAndInvalidUtf8Replaced) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tcr\rff\fbs\b", R"("tab\tcr\rff\fbs\b")"},
      {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
      {"<&> ё €", R"("<&> ё €")"},
      {"\xff\xfe", R"("\ufffd\ufffd")"},
      {"bad \xd0 tail", R"("bad \ufffd tail")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      // Longer texts, which are checked a word at a time.
      {"0123456789\"abcdefgh\\", R"("0123456789\"abcdefgh\\")"},
      {"abcdefghi\n", R"("abcdefghi\n")"},
      {"ab\x01" "cdefghijkl", R"("ab\u0001cdefghijkl")"},
      {"Вызов метода Open", R"("Вызов метода Open")"},
      {"\xc0\x80\xc1\xbf\xc0\x80\xc1\xbf", R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"абв\xd0" "abcdefgh", R"("абв\ufffdabcdefgh")"},
      {"€€€€ 𝄞", R"("€€€€ 𝄞")"},
      {"ab\"de", R"("ab\"de")"},
      {"abcd\x7f\x1b", "\"abcd\x7f\\u001b\""},  // DEL may stay as it is
      {"ёab\\cdefg", R"("ёab\\cdefg")"},
  };
  auto log = FileLogger();
  // Each text goes in both as a field and as the message, so the two are held to the same
  // escaping.
  for (const auto& c : cases) log->Info().Str("k", c.in).Msg(c.in);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], HasSubstr("\"k\":" + cases[i].want)) << i;
    EXPECT_THAT(lines[i], HasSubstr("\"msg\":" + cases[i].want + "}")) << i;
    // With false as its third argument the parser returns a discarded value instead of throwing.
    // It also rejects invalid UTF-8, so a bad byte let through unreplaced would fail here.
    EXPECT_FALSE(nlohmann::json::parse(lines[i], nullptr, false).is_discarded()) << lines[i];
  }
}

TEST_F(LoggerTest, LevelNamesAndEventsWithoutLevel) {
  auto log = FileLogger({MinLevel(Level::Trace)});
  const std::pair<Level, const char*> cases[] = {
      {Level::Trace, R"({"level":"trace",)"}, {Level::Debug, R"({"level":"debug",)"},
      {Level::Info, R"({"level":"info",)"},   {Level::Warn, R"({"level":"warn",)"},
      {Level::Error, R"({"level":"error",)"}, {Level::Fatal, R"({"level":"fatal",)"},
      {Level::Panic, R"({"level":"panic",)"}, {Level::NoLevel, R"({"time":)"},
  };
  // WithLevel only labels the event: Fatal does not exit and Panic does not throw here, or the
  // loop would never reach NoLevel.
  for (const auto& [level, _] : cases) log->WithLevel(level).Msg("m");
  log->WithLevel(Level::Disabled).Msg("never");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(cases[i].second)) << lines[i];
}

TEST_F(LoggerTest, LoggerMadeLastSetsTheMinimumForAll) {
  auto first = FileLogger({IsDebug(true)});
  EXPECT_TRUE(first->IsDebugEnabled());
  first->Debug().Msg("debug while debug is the minimum");
  // Making this logger raises the minimum for first too, although first was made with debug on.
  auto second = New(LogFile(dir_ / "qgs_lorq.log"), IsDebug(false));
  EXPECT_FALSE(second->IsDebugEnabled());
  first->Debug().Msg("dropped");
  // Printf writes at debug level, so the new minimum drops it as well.
  first->Printf("dropped {}", 1);
  first->Info().Msg("kept");
  second->Debug().Msg("dropped");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("debug while debug"));
  EXPECT_THAT(lines[1], HasSubstr(R"("msg":"kept")"));
  EXPECT_EQ(ReadFile(dir_ / "qgs_lorq.log"), "");
}

TEST_F(LoggerTest, LogIsWrittenAtErrorMinimum) {
  auto log = FileLogger({MinLevel(Level::Error)});
  log->Info().Msg("dropped");
  log->Warn().Msg("dropped");
  // An event without a level is not held to the minimum, so it passes where Info and Warn are
  // dropped.
  log->Log().Str("k", "v").Msg("no level");
  log->Error().Msg("error");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(R"(\{"k":"v",)") + kTime + R"(,"msg":"no level"\})")))
      << lines[0];
  EXPECT_THAT(lines[1], HasSubstr(R"("level":"error")"));
}

TEST_F(LoggerTest, PrintAndPrintfWriteDebugEvents) {
  auto log = FileLogger({IsDebug(true)});
  // The arguments are joined without separators: the first blank belongs to "port ", the second is
  // the ' ' argument.
  log->Print("port ", 4041, ' ', true);
  log->Printf("{} of {}", 1, "2");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"("level":"debug")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"port 4041 true")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("msg":"1 of 2")"));
}

TEST_F(LoggerTest, PanicWritesThenThrowsEvenWhenNotWritten) {
  auto log = FileLogger();
  // The inner handler checks the text and rethrows, so that EXPECT_THROW still sees the exception.
  // what() holds the formatted message alone, without the level or the field k.
  EXPECT_THROW(
      {
        try {
          log->Panic().Str("k", "v").Msgf("broken {}", 7);
        } catch (const PanicError& e) {
          EXPECT_STREQ(e.what(), "broken 7");
          throw;
        }
      },
      PanicError);
  // Nothing is printed, yet the throw still comes: code after a Panic event may count on not being
  // reached, whatever the output options are.
  auto silent = New(DisablePrint(true));
  EXPECT_THROW(silent->Panic().Msg("still aborts"), PanicError);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"({"level":"panic","k":"v",)"));
}

using LoggerDeathTest = LoggerTest;

TEST_F(LoggerDeathTest, FatalWritesThenExitsWithOne) {
  // Each statement runs in a child process, so the exit ends only that child, and what it wrote
  // stays in the file for the parent to read. The empty pattern accepts any output on standard
  // error.
  EXPECT_EXIT(FileLogger()->Fatal().Str("k", "v").Msg("bye"), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(FileLogger({IsDebug(true)})->Fatalf("no {}", "driver"), ::testing::ExitedWithCode(1), "");
  // Without debug Fatalf writes nothing but exits all the same.
  EXPECT_EXIT(FileLogger()->Fatalf("silent"), ::testing::ExitedWithCode(1), "");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"({"level":"fatal","k":"v",)"));
  // Fatalf writes its line at debug level, with "FATAL: " put before the text and a break after
  // it, which is why the child without debug adds no line.
  EXPECT_THAT(lines[1], HasSubstr(R"("level":"debug")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("msg":"FATAL: no driver\n"})"));
}

TEST_F(LoggerTest, WithoutFileWritesToStandardErrorOrNothing) {
  ::testing::internal::CaptureStderr();
  New()->Info().Msg("to stderr");
  New(DisablePrint(true))->Error().Msg("dropped");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The match covers all the captured output, which also shows that the second logger printed
  // nothing.
  EXPECT_TRUE(std::regex_match(err, std::regex(std::string(R"(\{"level":"info",)") + kTime + R"(,"msg":"to stderr"\}\n)")))
      << err;
}

TEST_F(LoggerTest, FailedWriteLosesOnlyThatEventWithANotice) {
  testing::WriteFile(dir_ / "blocker", "a file where a folder should be");
  // Making the logger succeeds, as the path is not touched before the first event. Only then does
  // creating the folder fail, because its parent is a regular file.
  auto broken = New(LogFile(dir_ / "blocker/sub/qgs_vexo.log"));
  ::testing::internal::CaptureStderr();
  constexpr int kEvents = 100;
  for (int i = 0; i < kEvents; ++i) broken->Info().Msg("lost");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Each attempt at the file gives one notice; the events between attempts (one a second)
  // are dropped without one.
  const auto notices = SplitLines(err);
  // A quick loop gives one notice, but a slow run may last past the retry interval and give more,
  // so only bounds are checked.
  ASSERT_GE(notices.size(), 1u) << err;
  EXPECT_LT(notices.size(), size_t{kEvents}) << err;
  EXPECT_THAT(notices[0], HasSubstr("logger: could not write event: can't make directories for new logfile: mkdir"));
  EXPECT_THAT(notices[0], HasSubstr("Not a directory"));
  EXPECT_EQ(broken->LinesLost(), uint64_t{kEvents}) << "every event, noticed or dropped, is counted";
}

TEST_F(LoggerTest, KeepsTheLastErrorRecordsAsWritten) {
  auto log = FileLogger();
  log->Error().Msg("first");
  // With "first" this makes one error more than the logger keeps, so "first" is pushed out and n 0
  // becomes the oldest.
  for (std::size_t i = 0; i < Logger::kRecentErrors; ++i) {
    log->Info().Msg("not an error");
    log->Error().Int("n", static_cast<int64_t>(i)).Msg("error");
  }
  const auto kept = log->RecentErrors();
  ASSERT_EQ(kept.size(), Logger::kRecentErrors);
  // Records are kept oldest first and without their line break, which this match would not accept.
  EXPECT_TRUE(std::regex_match(kept.front(), std::regex(std::string(R"(\{"level":"error","n":0,)") + kTime +
                                                         R"(,"msg":"error"\})")))
      << kept.front();
  // The comma ends the number, so that 3, say, cannot match the start of 31.
  EXPECT_THAT(kept.back(), HasSubstr(fmt::format("\"n\":{},", Logger::kRecentErrors - 1)));
  // One line for "first", then two for each round: the file keeps what the list of recent errors
  // has let go.
  EXPECT_EQ(Lines().size(), 2 * Logger::kRecentErrors + 1);
  EXPECT_EQ(log->LinesLost(), 0u);
}

TEST_F(LoggerTest, EventOverTheSizeLimitIsNotWritten) {
  auto log = FileLogger({MaxSize(200)});
  ::testing::internal::CaptureStderr();
  log->Info().Msg(std::string(300, 'x'));
  // The refusal above comes before any attempt at the file, so it starts no retry pause and this
  // event is written at once.
  log->Info().Msg("fits");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("exceeds maximum file size 200"));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("fits"));
}

TEST(DefaultPath, FixedFolderOrTheOverrideWithATrailingSlash) {
  // Empty when the variable is not set, so the end of the test can tell whether to put a value
  // back or to unset it.
  const auto saved = GetEnv("OVRA_LOG_DIR");
  ::unsetenv("OVRA_LOG_DIR");
  EXPECT_EQ(DefaultPath(), "/var/log/OVRA/OvraVexoGrpcServer/");
  ASSERT_TRUE(SetEnv("OVRA_LOG_DIR", "/tmp/ovra-logs"));
  EXPECT_EQ(DefaultPath(), "/tmp/ovra-logs/");
  // A slash that is already there is not doubled.
  ASSERT_TRUE(SetEnv("OVRA_LOG_DIR", "/tmp/ovra-logs/"));
  EXPECT_EQ(DefaultPath(), "/tmp/ovra-logs/");
  if (saved) {
    (void)SetEnv("OVRA_LOG_DIR", *saved);
  } else {
    ::unsetenv("OVRA_LOG_DIR");
  }
}

TEST(SetEnv, SetsUnderTheLockAndReportsAnInvalidName) {
  ASSERT_TRUE(SetEnv("OVRA_LOGGER_TEST", "один"));
  EXPECT_EQ(GetEnv("OVRA_LOGGER_TEST"), "один");
  // setenv refuses a name that contains '=' with EINVAL, and the error text carries both the name
  // and that reason.
  const auto bad = SetEnv("BAD=NAME", "x");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), HasSubstr("setenv BAD=NAME: Invalid argument"));
}

}  // namespace
}  // namespace logger
