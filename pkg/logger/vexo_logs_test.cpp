/*
 * Runs InitVexoLogs on real folders under a fresh temp folder and checks what it leaves behind:
 * the files on disk, the records in both service logs and ZDM10_LOG_CONFIG_FILE. Site holds the
 * paths and clears the variable, a test then puts an obstacle or an edited file in place, and
 * Site::Init makes the start under test. Calling Init twice on one Site stands for a restart, with
 * the folders and logs of the first start still there. The variable belongs to the whole process,
 * so it carries over from one test to the next unless it is cleared.
 */
#include "pkg/logger/vexo_logs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "pkg/logger/env.h"
#include "pkg/logger/test_util.h"

namespace logger {
namespace {

using testing::ReadFile;
using testing::SplitLines;
using testing::TempDir;
using testing::WriteFile;

// The driver's configuration, line by line, for the temp folder t.
std::string ExpectedProperties(const std::string& t) {
  const std::string pattern = "%d{%Y.%m.%d %H:%M:%S.%l} T:%t %-5p [%c] %m%n";
  const std::string lines[] = {
      "log4cpp.rootCategory=ERROR, file",
      "log4cpp.category.FiscalPrinter=DEBUG, file",
      "log4cpp.category.Transport=DEBUG, file",
      "log4cpp.category.EthernetOverTransport=INFO, ofd",
      "log4cpp.category.DeviceDebug=INFO, device_debug",
      "log4cpp.category.1C=INFO, file1C",
      "",
      "log4cpp.appender.console=ConsoleAppender",
      "log4cpp.appender.console.layout=PatternLayout",
      "log4cpp.appender.console.layout.ConversionPattern=" + pattern,
      "",
      "log4cpp.appender.file=DailyRollingFileAppender",
      "log4cpp.appender.file.fileName=" + t + "/vexo10.log",
      "log4cpp.appender.file.maxDaysKeep=14",
      "log4cpp.appender.file.layout=PatternLayout",
      "log4cpp.appender.file.layout.ConversionPattern=" + pattern,
      "",
      "log4cpp.appender.ofd=DailyRollingFileAppender",
      "log4cpp.appender.ofd.fileName=" + t + "/ofd.log",
      "log4cpp.appender.ofd.maxDaysKeep=14",
      "log4cpp.appender.ofd.layout=PatternLayout",
      "log4cpp.appender.ofd.layout.ConversionPattern=" + pattern,
      "",
      "log4cpp.appender.device_debug=DailyRollingFileAppender",
      "log4cpp.appender.device_debug.fileName=" + t + "/device_debug.log",
      "log4cpp.appender.device_debug.maxDaysKeep=14",
      "log4cpp.appender.device_debug.layout=PatternLayout",
      "log4cpp.appender.device_debug.layout.ConversionPattern=" + pattern,
      "",
      "log4cpp.appender.file1C=DailyRollingFileAppender",
      "log4cpp.appender.file1C.fileName=" + t + "/vexo1C.log",
      "log4cpp.appender.file1C.maxDaysKeep=14",
      "log4cpp.appender.file1C.layout=PatternLayout",
      "log4cpp.appender.file1C.layout.ConversionPattern=" + pattern,
  };
  // Adjacent string literals join silently, so a comma lost in the list would merge two lines into
  // one; the count catches that. It is 6 category lines, 3 for the console, 4 appenders of 5 lines
  // and 5 blank lines: 34.
  static_assert(std::size(lines) == 34);
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// A log folder in a fresh temp folder, with the two service logs beside it.
struct Site {
  // A value left by an earlier test would make the checks for an unset variable fail, and could
  // let the checks for a set one pass wrongly.
  Site() { ::unsetenv("ZDM10_LOG_CONFIG_FILE"); }

  void Init() {
    auto vexo = New(LogFile(dir / "service/qgs_vexo.log"), IsDebug(true));
    auto lorq = New(LogFile(dir / "service/qgs_lorq.log"), IsDebug(true));
    InitVexoLogs(*vexo, *lorq, logDir);
  }
  // (level, msg) of every record of one service log.
  std::vector<std::pair<std::string, std::string>> Records(const std::string& log) {
    std::vector<std::pair<std::string, std::string>> records;
    // A line that is not JSON makes parse throw and fails the test, while a missing level or msg
    // reads as an empty string and shows up in the comparison.
    for (const auto& line : SplitLines(ReadFile(dir / ("service/" + log)))) {
      const auto json = nlohmann::json::parse(line);
      records.emplace_back(json.value("level", ""), json.value("msg", ""));
    }
    return records;
  }
  // Compares whole lists, so an extra, missing or reordered record in either log fails too.
  void ExpectInBothLogs(const std::vector<std::pair<std::string, std::string>>& want) {
    EXPECT_EQ(Records("qgs_vexo.log"), want);
    EXPECT_EQ(Records("qgs_lorq.log"), want);
  }

  // Must stay the first member: members are initialised in declaration order, and the paths below
  // are built from it.
  TempDir dir;
  // Ends with a slash, so names are appended to it directly; temp has none, the form
  // VexoLogProperties takes.
  std::string logDir = dir / "OVRA/OvraVexoGrpcServer/";
  std::string temp = dir / "OVRA/OvraVexoGrpcServer/temp";
  std::string properties = dir / "OVRA/OvraVexoGrpcServer/vexo10_log.properties";
};

// The permission bits without the file type; 0 when stat fails, so a path that was not created
// fails the comparison with 0750 or 0640.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(InitVexoLogs, FirstStartWritesFoldersFileAndVariable) {
  Site site;
  // With no mask, the modes on disk are the ones asked for. Under a mask of 027, a folder
  // requested with 0777 would also end up as 0750 and pass unnoticed.
  const mode_t savedMask = ::umask(0);
  site.Init();
  ::umask(savedMask);
  EXPECT_EQ(ModeOf(site.logDir + "vexo_logs"), 0750u);
  EXPECT_EQ(ModeOf(site.temp), 0750u);
  EXPECT_EQ(ModeOf(site.properties), 0640u);
  EXPECT_EQ(ReadFile(site.properties), ExpectedProperties(site.temp));
  site.ExpectInBothLogs({{"info", "Файл конфигурации создан: " + site.properties}});
  EXPECT_EQ(GetEnv("ZDM10_LOG_CONFIG_FILE"), site.properties);
}

TEST(InitVexoLogs, SecondStartKeepsAnEditedFile) {
  Site site;
  site.Init();
  WriteFile(site.properties, "log4cpp.rootCategory=DEBUG, file\n");
  ::unsetenv("ZDM10_LOG_CONFIG_FILE");
  // The variable was cleared again just above, so its value afterwards can only come from this
  // second start.
  site.Init();
  EXPECT_EQ(ReadFile(site.properties), "log4cpp.rootCategory=DEBUG, file\n");
  site.ExpectInBothLogs({{"info", "Файл конфигурации создан: " + site.properties},
                         {"info", "Файл уже существует: " + site.properties}});
  EXPECT_EQ(GetEnv("ZDM10_LOG_CONFIG_FILE"), site.properties);
}

TEST(InitVexoLogs, FailureIsLoggedAndLeavesTheVariableUnset) {
  const struct {
    const char* name;
    // Both functions take the Site because the paths are known only once its temp folder exists:
    // block puts the obstacle in place, want builds the expected message.
    std::function<void(Site&)> block;
    std::function<std::string(Site&)> want;
  } cases[] = {
      {"vexo_logs is a file",
       [](Site& s) {
         std::filesystem::create_directories(s.logDir);
         WriteFile(s.logDir + "vexo_logs", "");
       },
       [](Site& s) {
         return "Ошибка при создании директории vexo_logs: mkdir " + s.logDir + "vexo_logs: Not a directory";
       }},
      {"temp is a file",
       [](Site& s) {
         std::filesystem::create_directories(s.logDir);
         WriteFile(s.temp, "");
       },
       [](Site& s) { return "Ошибка при создании директории temp: mkdir " + s.temp + ": Not a directory"; }},
      {"properties lead nowhere",
       [](Site& s) {
         std::filesystem::create_directories(s.logDir);
         std::filesystem::create_symlink(s.dir / "missing/vexo10_log.properties", s.properties);
       },
       [](Site& s) { return "Ошибка при создании файла: open " + s.properties + ": not a regular file (a symbolic link)"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    c.block(site);
    site.Init();
    // Exactly one record: the steps after the failed one log nothing.
    site.ExpectInBothLogs({{"error", c.want(site)}});
    // exists follows links, so in the last case the link itself is still there and false means
    // that nothing was created at its target.
    EXPECT_FALSE(std::filesystem::exists(site.properties));
    EXPECT_EQ(GetEnv("ZDM10_LOG_CONFIG_FILE"), std::nullopt);
  }
}

// A first start cut short while writing (the disk full here, power lost in the field) leaves no
// properties file at all, so the next start writes the whole file instead of keeping a cut one.
TEST(InitVexoLogs, WriteCutShortLeavesNoFileAndTheNextStartWritesItWhole) {
  Site site;
  std::filesystem::create_directories(site.dir / "service");
  {
    // The limit lasts for this block only; the second Init below has to write without it.
    testing::FileSizeLimit full(512);  // less than the properties file needs
    site.Init();
  }
  EXPECT_FALSE(std::filesystem::exists(site.properties));
  // The exact listing also rules out a partly written file left under another name.
  EXPECT_EQ(testing::ListDir(site.logDir), (std::vector<std::string>{"temp", "vexo_logs"}));
  EXPECT_EQ(GetEnv("ZDM10_LOG_CONFIG_FILE"), std::nullopt);

  site.Init();
  EXPECT_EQ(ReadFile(site.properties), ExpectedProperties(site.temp));
  const auto records = site.Records("qgs_vexo.log");
  // ASSERT ends the test here on a wrong count, before records[0] and records[1] are read.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].first, "error");
  EXPECT_THAT(records[0].second, ::testing::StartsWith("Ошибка при создании файла: "));
  const std::pair<std::string, std::string> created{"info", "Файл конфигурации создан: " + site.properties};
  EXPECT_EQ(records[1], created);
  EXPECT_EQ(GetEnv("ZDM10_LOG_CONFIG_FILE"), site.properties);
}

// The driver writes into the log folder and reads this file: what is no regular file at its
// place (a link, a FIFO) is not written through, not waited on and not handed to the driver.
TEST(InitVexoLogs, PlaceThatIsNoFileIsNeitherFollowedNorHandedToTheDriver) {
  const struct {
    const char* name;
    std::function<void(Site&)> make;
    const char* kind;
  } cases[] = {
      {"link to a file", [](Site& s) { std::filesystem::create_symlink("../../etc/driver.properties", s.properties); },
       "a symbolic link"},
      {"FIFO", [](Site& s) { ASSERT_EQ(::mkfifo(s.properties.c_str(), 0600), 0); }, "a FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    std::filesystem::create_directories(site.logDir);
    // The link's relative target is resolved from the folder that holds the link: two levels up
    // from OVRA/OvraVexoGrpcServer is the temp folder, so it leads to this etc.
    std::filesystem::create_directories(site.dir / "etc");
    WriteFile(site.dir / "etc/driver.properties", "the operator's");
    c.make(site);
    // Nothing holds the other end of the FIFO, so a plain blocking open for reading or for writing
    // would hang here instead of returning an error.
    site.Init();
    site.ExpectInBothLogs(
        {{"error", "Ошибка при создании файла: open " + site.properties + ": not a regular file (" + c.kind + ")"}});
    // Matters for the link case: writing through the link would have replaced this text.
    EXPECT_EQ(ReadFile(site.dir / "etc/driver.properties"), "the operator's");
    EXPECT_EQ(GetEnv("ZDM10_LOG_CONFIG_FILE"), std::nullopt);
  }
}

}  // namespace
}  // namespace logger
