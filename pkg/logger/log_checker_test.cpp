/*
 * Drives the sorting of per-socket driver logs through its public calls, against real files, a
 * real LMDB store and forked child processes, all in temporary folders. A typical test puts log
 * files into the temp folder, adds records for their socket numbers, ends or restarts the session,
 * and compares the printed lines, the copies under vexo_logs and the records still in the store.
 * The record time is fixed, so the stamped target names can be spelled out. A living checker holds
 * the lock of its store file, so within one process it must be destroyed before another is opened
 * on the same folder; otherwise the second open waits for ever.
 */
#include "pkg/logger/log_checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <lmdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "pkg/logger/test_util.h"

namespace logger {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ListDir;
using testing::ReadFile;
using testing::SplitLines;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;

// 2024-03-05 09:07:05 at +03:00.
const ZonedTime kRecordTime{sys_days{2024y / 3 / 5} + 6h + 7min + 5s, 3h};
// The stamp of kRecordTime in its own offset: the instant is 06:07:05 UTC and the offset 3 h,
// which gives 09:07:05. The two must change together.
constexpr const char* kStamp = "20240305_090705";

// What f prints on standard output.
std::string Printed(const std::function<void()>& f) {
  ::testing::internal::CaptureStdout();
  // The capture takes the standard output of the whole process and cannot be nested, so f must not
  // call Printed. A failed expectation inside f also reports into the captured text.
  f();
  return ::testing::internal::GetCapturedStdout();
}

// Writes records straight into a store, as another program (or a damaged one) could have.
void PutRawRecords(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& records) {
  // Takes no lock on the store file, so it is for use before a checker is opened on dir. A failed
  // ASSERT leaves only this helper; the calling test runs on.
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  // LMDB refuses named databases unless their number is set before the environment is opened.
  ASSERT_EQ(mdb_env_set_maxdbs(env, 1), 0);
  ASSERT_EQ(mdb_env_open(env, (dir + "/_db").c_str(), MDB_NOSUBDIR, 0600), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi = 0;
  ASSERT_EQ(mdb_dbi_open(txn, "Sockets", MDB_CREATE, &dbi), 0);
  // The pair is copied because MDB_val wants pointers to non-const bytes, which the const records
  // cannot give.
  for (auto [key, value] : records) {
    MDB_val k{key.size(), key.data()}, v{value.size(), value.data()};
    ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  }
  // Until the commit nothing is in the store. The environment is closed next because LMDB does not
  // allow one file to be open twice in the same process.
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

// Gives each test its own log folder. vexo_logs is not made here, so a test can tell by its
// absence that nothing was sorted.
class LogCheckerTest : public ::testing::Test {
 protected:
  // The sorting does not create temp itself: without it, copyLogs prints that the folder cannot be
  // read and copies nothing.
  void SetUp() override { std::filesystem::create_directories(temp_); }

  // Goes through NewLogChecker, so records already in the store are sorted, and their lines
  // printed, before it returns. Null after a recorded failure.
  std::shared_ptr<LogChecker> Open() {
    auto checker = NewLogChecker(dir_.path());
    // The streamed text is evaluated only when the expectation fails, which matters because
    // error() may not be called on a result that holds a value.
    EXPECT_TRUE(checker) << checker.error().text();
    return checker ? *checker : nullptr;
  }
  // The exact line copyLogs prints for one copied file, newline included: the source appears as
  // its bare name, the target with its full path.
  std::string Moved(const std::string& name, const std::string& serial, const std::string& target) {
    return "Файл " + name + " перемещён в " + sorted_ + "/" + serial + "/" + target + "\n";
  }

  // Must stay the first member: the two paths below are initialised from it.
  TempDir dir_;
  std::string temp_ = dir_ / "temp";
  std::string sorted_ = dir_ / "vexo_logs";
};

TEST(Entry, JsonHasSerialThenTimeAndReadsBack) {
  const Entry entry{"0123456789", kRecordTime};
  const std::string json = EncodeEntry(entry);
  EXPECT_EQ(json, R"({"Serial":"0123456789","Time":"2024-03-05T09:07:05+03:00"})");
  EXPECT_EQ(DecodeEntry(json), entry);

  // The rows fail at successive steps of DecodeEntry: the first in the JSON parser, whose own text
  // is passed on; the next three because a field is missing or no string (an array has no fields,
  // the number 1 is not a text); the last has both texts and fails in ParseRfc3339.
  const std::pair<const char*, const char*> bad[] = {
      {"garbage", "parse_error"},
      {"[]", "cannot decode entry"},
      {R"({"Serial":"1"})", "cannot decode entry"},
      {R"({"Serial":1,"Time":"2024-03-05T09:07:05Z"})", "cannot decode entry"},
      {R"({"Serial":"1","Time":"yesterday"})", "parsing time"},
  };
  for (const auto& [text, want] : bad) {
    const auto decoded = DecodeEntry(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_THAT(decoded.error().text(), HasSubstr(want));
  }
}

TEST(CopyFile, CopiesTruncatingTheTargetAndReportsOpenFailures) {
  TempDir dir;
  WriteFile(dir / "src", "short");
  WriteFile(dir / "dst", "a much longer old content");
  // The kernel clears the mask's bits from the mode of a new file: under a mask of 077 the
  // requested 0640 would become 0600. A zero mask makes the check below independent of the
  // environment.
  const mode_t savedMask = ::umask(0);
  ASSERT_TRUE(copyFile(dir / "src", dir / "dst"));
  ASSERT_TRUE(copyFile(dir / "src", dir / "new"));
  ::umask(savedMask);
  // Without truncation the five new bytes would only overwrite the start and leave "shorth longer
  // old content".
  EXPECT_EQ(ReadFile(dir / "dst"), "short");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  // 07777 keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The source is opened first, so its absence is reported before the target is opened or
  // truncated.
  const auto noSource = copyFile(dir / "absent", dir / "dst");
  ASSERT_FALSE(noSource);
  EXPECT_EQ(noSource.error().text(), "open " + (dir / "absent") + ": No such file or directory");
  // Opening the target may create the file but not the folder it should lie in.
  const auto noTarget = copyFile(dir / "src", dir / "absent/dst");
  ASSERT_FALSE(noTarget);
  EXPECT_EQ(noTarget.error().text(), "open " + (dir / "absent/dst") + ": No such file or directory");
}

TEST_F(LogCheckerTest, SocketWithoutRecordPrintsNotFound) {
  auto checker = Open();
  // An absent record is printed, yet DeleteEntry still succeeds: sortLogs returns no record, so
  // there is nothing to remove.
  EXPECT_EQ(Printed([&] { EXPECT_TRUE(checker->DeleteEntry(7)); }),
            "Socket 7: запись не найдена в базе: not found\n");
  EXPECT_FALSE(std::filesystem::exists(sorted_));
}

TEST_F(LogCheckerTest, CopiesOnlyTheExactPerSocketNamesUnderTheStamp) {
  WriteFile(temp_ + "/vexo10-53712.log", "driver");
  WriteFile(temp_ + "/ofd-53712.log", "ofd");
  // Begins with the same digits as 53712, so matching by prefix would wrongly take it; the sorting
  // looks up complete names instead.
  WriteFile(temp_ + "/vexo10-537120.log", "other socket");
  WriteFile(temp_ + "/vexo10-53712.log.2024-03-04", "rolled");
  // Has exactly a per-socket name but is a folder, which PresentFiles drops without a line.
  std::filesystem::create_directory(temp_ + "/device_debug-53712.log");
  const auto tempBefore = ListDir(temp_);

  auto checker = Open();
  ASSERT_TRUE(checker->AddEntry(53712, "0123456789", kRecordTime));
  EXPECT_EQ(checker->getEntry(53712), (Entry{"0123456789", kRecordTime}));
  // The names are sorted before copying, so "ofd-" comes ahead of "vexo10-" although
  // PerSocketNames lists them the other way round. Names with no file behind them print nothing.
  EXPECT_EQ(Printed([&] { EXPECT_TRUE(checker->DeleteEntry(53712)); }),
            Moved("ofd-53712.log", "0123456789", "ofd-20240305_090705.log") +
                Moved("vexo10-53712.log", "0123456789", "vexo10-20240305_090705.log"));

  const std::string target = sorted_ + "/0123456789";
  EXPECT_EQ(ListDir(target), (std::vector<std::string>{"ofd-20240305_090705.log", "vexo10-20240305_090705.log"}));
  EXPECT_EQ(ReadFile(target + "/vexo10-20240305_090705.log"), "driver");
  EXPECT_EQ(ReadFile(target + "/ofd-20240305_090705.log"), "ofd");
  EXPECT_EQ(ListDir(temp_), tempBefore);  // copied, not moved
  const auto gone = checker->getEntry(53712);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "not found");
}

TEST_F(LogCheckerTest, SerialThatLeadsOutOfItsFolderIsRefused) {
  WriteFile(temp_ + "/vexo10-5.log", "driver");
  auto checker = Open();
  // "." and ".." are refused by comparison, "../../etc" for its slash. Socket 5 serves all three
  // because a refused record is removed like a sorted one.
  for (const std::string serial : {"..", "../../etc", "."}) {
    ASSERT_TRUE(checker->AddEntry(5, serial, kRecordTime));
    EXPECT_EQ(Printed([&] { EXPECT_TRUE(checker->DeleteEntry(5)); }),
              "Не удалось создать папку " + sorted_ + "/" + serial + ": invalid serial number\n");
  }
  // The serial is checked before any folder is made, so not even vexo_logs appears.
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"_db", "_db-lock", "temp"}));
}

TEST_F(LogCheckerTest, RecordsOfAKilledProcessAreSortedAtStartInKeyOrder) {
  // Forks before this process has opened the store, since an LMDB environment must not be carried
  // across a fork.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must end inside this block, or it would run the rest of the test a second time. It
  // reports a failure by exit code, 2 for the open and 3 for a record, which the parent tells
  // apart from the expected death by signal.
  if (child == 0) {
    auto checker = NewLogChecker(dir_.path());
    if (!checker) ::_exit(2);
    // Added out of key order, so the order of the lines below can only come from the store.
    for (const int socket : {9, 100, 10}) {
      if (!(*checker)->AddEntry(socket, "SER", kRecordTime)) ::_exit(3);
    }
    ::raise(SIGKILL);  // dies without DeleteEntry, holding the store
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // Each log holds its own socket number, which later shows whose copy remained under the shared
  // target name.
  for (const int socket : {9, 10, 100}) WriteFile(temp_ + "/vexo10-" + std::to_string(socket) + ".log", std::to_string(socket));
  std::shared_ptr<LogChecker> checker;
  const std::string target = std::string("vexo10-") + kStamp + ".log";
  // Keys are decimal text compared byte by byte, so "10" and "100" come before "9". The open does
  // not have to wait: the kernel dropped the killed child's lock.
  EXPECT_EQ(Printed([&] { checker = Open(); }),
            Moved("vexo10-10.log", "SER", target) + Moved("vexo10-100.log", "SER", target) +
                Moved("vexo10-9.log", "SER", target));
  EXPECT_EQ(ReadFile(sorted_ + "/SER/" + target), "9");  // same serial and second: the later copy wins
  for (const int socket : {9, 10, 100}) EXPECT_FALSE(checker->getEntry(socket)) << socket;
}

// True while pid waits for an flock (the kernel lists waiters with "->").
bool WaitsForFlock(pid_t pid) {
  for (const auto& line : SplitLines(ReadFile("/proc/locks"))) {
    // The spaces around the number keep pid 123 from matching a line about 1234.
    if (line.find("-> FLOCK") != std::string::npos && line.find(" " + std::to_string(pid) + " ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(LogCheckerTest, SecondProcessWaitsUntilTheFirstLetsGo) {
  auto checker = Open();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Be a separate process: a forked copy of the lock's descriptor would hold the lock too.
    ::close_range(3, ~0U, 0);
    ::_exit(NewLogChecker(dir_.path()) ? 0 : 2);
  }
  int status = 0;
  bool reaped = false;
  // Polls without blocking and remembers success: once the child has been collected, a further
  // waitpid would fail, so reaped short-circuits it and status keeps its value.
  const auto reap = [&] { return reaped = reaped || ::waitpid(child, &status, WNOHANG) == child; };

  // Seeing the child queued for the lock comes first; otherwise the next check could pass merely
  // because the child had not got that far.
  EXPECT_TRUE(WaitUntil([&] { return WaitsForFlock(child); }));
  EXPECT_FALSE(reap());
  // The destructor closes the lock's descriptor, which lets the child's flock return and its open
  // go on.
  checker.reset();
  EXPECT_TRUE(WaitUntil(reap));
  // A child still waiting is killed and collected, so it does not outlive the test.
  if (!reaped) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(LogCheckerTest, ConcurrentAddAndDeleteKeepEveryRecord) {
  auto checker = Open();
  // Thread t uses sockets t*1000 to t*1000+49, so no two threads share a key and each expected
  // result is certain. What runs in parallel is the transactions on the one store.
  constexpr int kThreads = 4, kSockets = 50;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the worker runs.
    workers.emplace_back([&, t] {
      for (int socket = t * 1000; socket < t * 1000 + kSockets; ++socket) {
        EXPECT_TRUE(checker->AddEntry(socket, "S" + std::to_string(socket)));
        if (socket % 2 == 0) {
          EXPECT_TRUE(checker->DeleteEntry(socket));
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // Odd sockets were only added and must remain, 25 per thread or 100 in all; even ones must be
  // gone.
  for (int t = 0; t < kThreads; ++t) {
    for (int socket = t * 1000; socket < t * 1000 + kSockets; ++socket) {
      const auto entry = checker->getEntry(socket);
      if (socket % 2 == 0) {
        EXPECT_FALSE(entry) << socket;
      } else {
        ASSERT_TRUE(entry) << socket << ": " << entry.error().text();
        EXPECT_EQ(entry->Serial, "S" + std::to_string(socket));
      }
    }
  }
  // Released first: the new open takes its lock through a descriptor of its own and would
  // otherwise wait on this very process.
  checker.reset();
  checker = Open();  // the store reopens and its leftovers are consumed
  ASSERT_TRUE(checker);
  for (int socket = 1; socket < kSockets; socket += 2) EXPECT_FALSE(checker->getEntry(socket)) << socket;
}

TEST_F(LogCheckerTest, UndecodableRecordGetsItsLineAndTheOthersAreSorted) {
  // Key "77" sorts before "78", so the bad record comes first and shows that it does not stop the
  // one after it.
  PutRawRecords(dir_.path(), {{"77", "not json"}, {"78", EncodeEntry({"SER", kRecordTime})}});
  WriteFile(temp_ + "/vexo10-78.log", "driver");
  std::shared_ptr<LogChecker> checker;
  const auto lines = SplitLines(Printed([&] { checker = Open(); }));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("Socket 77: запись не найдена в базе: [json.exception.parse_error"));
  EXPECT_EQ(lines[1] + "\n", Moved("vexo10-78.log", "SER", std::string("vexo10-") + kStamp + ".log"));
  // The bad record is removed too, because deleteIfStill compares the stored text and needs no
  // decoding. It is therefore reported at one start, not at every one.
  EXPECT_FALSE(checker->getEntry(77));
  EXPECT_FALSE(checker->getEntry(78));
}

TEST(NewLogChecker, StoreThatCannotBeOpenedIsAnErrorValue) {
  const struct {
    const char* name;
    std::function<std::string(TempDir&)> prepare;  // returns the log folder
    const char* want;
  } cases[] = {
      {"log folder is a file",
       [](TempDir& dir) {
         WriteFile(dir / "file", "");
         return dir / "file";
       },
       "_db: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The store's path runs through a regular file, so neither the open nor the lstat behind
    // OtherThanAFileAt can reach it: nothing is set aside and the open's error is returned.
    const auto checker = NewLogChecker(c.prepare(dir));
    ASSERT_FALSE(checker);
    EXPECT_THAT(checker.error().text(), HasSubstr(c.want));
  }
}

// An LMDB store of another program, in which "Sockets" is a plain key and not a database.
void PutForeignStore(const std::string& dir) {
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  ASSERT_EQ(mdb_env_open(env, (dir + "/_db").c_str(), MDB_NOSUBDIR, 0600), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi = 0;
  // A null name opens LMDB's main database, where named databases are themselves kept as entries.
  // A plain value under "Sockets" thus occupies the place of the bucket, and opening the bucket
  // gives MDB_INCOMPATIBLE.
  ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
  std::string key = "Sockets", value = "theirs";
  MDB_val k{key.size(), key.data()}, v{value.size(), value.data()};
  ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

TEST(NewLogChecker, StoreThatIsNotOursIsSetAsideOnceAndAFreshOneStarted) {
  // The two stores fail at different steps, the damaged one when the environment is opened and the
  // foreign one when the bucket is; both must lead to the same setting aside.
  const struct {
    const char* name;
    std::function<void(TempDir&)> prepare;
    const char* reason;
  } cases[] = {
      {"damaged", [](TempDir& dir) { WriteFile(dir / "_db", std::string(16384, 'g')); }, "MDB_INVALID"},
      {"another program's", [](TempDir& dir) { PutForeignStore(dir.path()); }, "MDB_INCOMPATIBLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir);
    // Read before the open, to show that the file set aside keeps its bytes.
    const std::string before = ReadFile(dir / "_db");
    std::vector<std::string> notices;
    const auto collect = [&](const std::string& text) { notices.push_back(text); };
    {
      // Lives only in this block, so its lock is free for the second start below. The record it
      // adds is left in the store on purpose.
      auto checker = NewLogChecker(dir.path(), collect);
      ASSERT_TRUE(checker) << checker.error().text();
      ASSERT_TRUE((*checker)->AddEntry(5, "SER", kRecordTime));
      EXPECT_EQ((*checker)->getEntry(5), (Entry{"SER", kRecordTime}));
    }
    // Lists the folder anew on each call, so the later call would reveal a second store set aside.
    const auto setAside = [&] {
      std::vector<std::string> names;
      for (const auto& name : ListDir(dir.path())) {
        if (name.starts_with("_db.corrupt-")) names.push_back(name);
      }
      return names;
    };
    const auto aside = setAside();
    ASSERT_EQ(aside.size(), 1u);
    // Matches the whole name, so the "-1" that AsideName adds when a name is taken would fail
    // here.
    EXPECT_THAT(aside[0], ::testing::MatchesRegex(R"(_db\.corrupt-[0-9]{8}_[0-9]{6})"));
    EXPECT_EQ(ReadFile(dir / aside[0]), before);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_THAT(notices[0], HasSubstr(c.reason));
    EXPECT_THAT(notices[0], HasSubstr(dir / aside[0]));

    // The fresh store is ours: the next start says nothing and finds the record left in it.
    ::testing::internal::CaptureStdout();
    // No temp folder exists here, so sorting the record left for socket 5 prints that it cannot be
    // read; the capture keeps that line out of the test's output. The record is removed all the
    // same.
    auto again = NewLogChecker(dir.path(), collect);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_EQ(setAside(), aside);
    EXPECT_FALSE((*again)->getEntry(5));  // sorted and removed at the start
  }
}

TEST(OpenLogChecker, TellsTheConsoleAndBothLogs) {
  // The first store is replaced and the checker works. In the second case a folder at the lock
  // file's place is, unlike a FIFO or a link, not removed, so the open fails and the result is
  // null.
  const struct {
    const char* name;
    std::function<void(TempDir&)> prepare;
    bool opens;
    const char* text;
  } cases[] = {
      {"set aside", [](TempDir& dir) { WriteFile(dir / "_db", "not a store, though long enough to be read"); },
       true, "Хранилище сортировки логов драйвера не читается (open store "},
      {"cannot be opened", [](TempDir& dir) { std::filesystem::create_directory(dir / "_db-lock"); }, false,
       "Сортировка логов драйвера отключена: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir);
    std::shared_ptr<LogChecker> checker;
    {
      // The loggers end with this block, before their files are read; the checker is declared
      // outside because it is examined afterwards.
      auto vexo = New(LogFile(dir / "service/qgs_vexo.log"));
      auto lorq = New(LogFile(dir / "service/qgs_lorq.log"));
      ::testing::internal::CaptureStderr();
      checker = OpenLogChecker(*vexo, *lorq, dir.path());
      const auto console = SplitLines(::testing::internal::GetCapturedStderr());
      ASSERT_EQ(console.size(), 1u);
      EXPECT_THAT(console[0], HasSubstr(c.text));
    }
    EXPECT_EQ(checker != nullptr, c.opens);
    for (const char* log : {"qgs_vexo.log", "qgs_lorq.log"}) {
      const auto lines = SplitLines(ReadFile(dir / ("service/" + std::string(log))));
      ASSERT_EQ(lines.size(), 1u) << log;
      const auto record = nlohmann::json::parse(lines[0]);
      EXPECT_EQ(record.value("level", ""), "error");
      EXPECT_THAT(record.value("msg", ""), StartsWith(c.text));
    }
  }
}

// Standard output into a pipe that is full: the sorting's next line blocks until Drain.
class BlockedStdout {
 public:
  BlockedStdout() {
    // Text already buffered must go to the real standard output, not into the pipe.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    // The kernel may grant another size than the one asked for, so the filler is sized by what the
    // pipe really has.
    const int room = ::fcntl(fds[1], F_GETPIPE_SZ);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string filler(static_cast<size_t>(room), '.');
    // Writes until the full pipe refuses more, which needs the non-blocking mode. That mode
    // belongs to the open pipe end and would be shared by its duplicate, so it is cleared before
    // standard output is pointed there.
    while (::write(fds[1], filler.data(), filler.size()) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, 0);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
  }
  ~BlockedStdout() { Restore(); }
  // Reads the pipe in the background until Restore: what came after the filler is Printed().
  void Drain() {
    // The loop ends when read returns 0, that is once no writer is left. Until the join in
    // Restore, printed_ belongs to this thread.
    drainer_ = std::thread([this] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(read_, buffer, sizeof buffer)) > 0;) printed_.append(buffer, static_cast<size_t>(n));
    });
  }
  void Restore() {
    // A negative saved_ marks the work as done, so the destructor may follow an explicit call.
    if (saved_ < 0) return;
    // Sends what is still buffered into the pipe while it is standard output. With the pipe full
    // this could block, so Drain comes first when anything was printed.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);  // the pipe's last writer goes: the drainer sees its end
    ::close(saved_);
    saved_ = -1;
    // Only after standard output has left the pipe; joined earlier, the drainer would never see
    // the end.
    if (drainer_.joinable()) drainer_.join();
    ::close(read_);
  }
  std::string Printed() const {
    // Drops only the leading run of filler dots; those inside the printed lines, as in ".log",
    // stay. To be called after Restore.
    const auto start = printed_.find_first_not_of('.');
    return start == std::string::npos ? "" : printed_.substr(start);
  }

 private:
  int saved_ = -1, read_ = -1;
  std::thread drainer_;
  std::string printed_;
};

// A session that takes the socket number while the sorting of the previous one copies keeps
// its record: the removal is for the record that was sorted, not for whatever the key holds.
TEST_F(LogCheckerTest, RecordOfASessionThatReusedTheSocketDuringTheSortingIsKept) {
  auto checker = Open();
  ASSERT_TRUE(checker->AddEntry(53712, "OLD", kRecordTime));
  WriteFile(temp_ + "/vexo10-53712.log", "driver");
  const std::string copy = sorted_ + "/OLD/vexo10-" + kStamp + ".log";
  vexo10::Status deleted;
  std::string printed;
  const ZonedTime later{kRecordTime.instant + 1s, kRecordTime.offset};
  vexo10::Status added;
  bool copied = false;
  {
    // The sorting's line after the copy, and so its removal, waits for the test. Nothing is
    // asserted meanwhile: a failure's own report would wait on the same pipe.
    BlockedStdout out;
    std::thread sorting([&] { deleted = checker->DeleteEntry(53712); });
    // The copy's existence proves that DeleteEntry has already read the OLD record, so the one
    // added next can only meet the removal step.
    copied = WaitUntil([&] { return std::filesystem::exists(copy); });
    added = checker->AddEntry(53712, "NEW", later);
    // Must precede the join: the sorting thread is stuck on its print until someone reads the
    // pipe.
    out.Drain();
    sorting.join();
    out.Restore();
    printed = out.Printed();
  }
  EXPECT_TRUE(copied);
  EXPECT_TRUE(added);
  ASSERT_TRUE(deleted) << deleted.error().text();
  // One line only: the sorting worked from the record it had read and did not go on to NEW.
  EXPECT_EQ(printed, Moved("vexo10-53712.log", "OLD", std::string("vexo10-") + kStamp + ".log"));
  EXPECT_EQ(ReadFile(copy), "driver");
  EXPECT_EQ(checker->getEntry(53712), (Entry{"NEW", later}));
}

// What a driver may leave in the temp folder under a per-socket name instead of its log: the
// sorting neither waits on it nor reads through it, says so in one line, and copies the rest.
TEST_F(LogCheckerTest, DriverLogThatIsNoFileIsSkippedWithOneLine) {
  // If the link were followed, this text would turn up among the sorted logs.
  WriteFile(dir_ / "outside", "not the driver's");
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* kind;
  } cases[] = {
      {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "a FIFO"},
      {"link to /dev/zero", [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); },
       "a symbolic link"},
      {"link to a file", [&](const std::string& path) { std::filesystem::create_symlink(dir_ / "outside", path); },
       "a symbolic link"},
  };
  auto checker = Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string odd = temp_ + "/vexo10-7.log";
    // Clears the previous case's entry, since making a FIFO or a link fails on an existing name. A
    // link is removed itself, not what it points to.
    std::filesystem::remove(odd);
    c.make(odd);
    WriteFile(temp_ + "/ofd-7.log", "ofd");
    ASSERT_TRUE(checker->AddEntry(7, "SER", kRecordTime));
    const std::string target = sorted_ + "/SER/vexo10-" + kStamp + ".log";
    // PresentFiles drops only folders, so the odd entry gets as far as copyFile, which refuses it.
    // "ofd-7.log" sorts first, hence its line comes before the error.
    EXPECT_EQ(Printed([&] { EXPECT_TRUE(checker->DeleteEntry(7)); }),
              Moved("ofd-7.log", "SER", std::string("ofd-") + kStamp + ".log") + "Ошибка при перемещении " + odd +
                  " -> " + target + ": open " + odd + ": not a regular file (" + c.kind + ")\n");
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

// The records a killed service left are sorted once the store is open, and a record that a
// session of the new run has put under the same socket meanwhile is that session's.
TEST_F(LogCheckerTest, LeftoversAreSortedLaterAndARecordReplacedMeanwhileIsKept) {
  {
    // The store is empty at this open, so there are no leftovers, and the destructor sorts
    // nothing: both records stay behind.
    auto first = Open();
    ASSERT_TRUE(first->AddEntry(5, "OLD", kRecordTime));
    ASSERT_TRUE(first->AddEntry(6, "OLD", kRecordTime));
  }  // closed without sorting, as by a kill
  WriteFile(temp_ + "/vexo10-5.log", "five");
  WriteFile(temp_ + "/vexo10-6.log", "six");
  auto opened = OpenLogStore(dir_.path());
  ASSERT_TRUE(opened) << opened.error().text();
  auto checker = *opened;
  EXPECT_FALSE(std::filesystem::exists(sorted_));  // nothing sorted by the open itself
  const ZonedTime later{kRecordTime.instant + 1s, kRecordTime.offset};
  // The open has already noted OLD for socket 6 as a leftover; the store now holds a different
  // text under that key.
  ASSERT_TRUE(checker->AddEntry(6, "NEW", later));
  const std::string target = std::string("vexo10-") + kStamp + ".log";
  // SortLeftovers compares each noted record with the stored one and passes over socket 6, so
  // vexo10-6.log is not copied under OLD.
  EXPECT_EQ(Printed([&] { checker->SortLeftovers(); }), Moved("vexo10-5.log", "OLD", target));
  EXPECT_EQ(Printed([&] { checker->SortLeftovers(); }), "");  // once only
  EXPECT_FALSE(checker->getEntry(5));
  EXPECT_EQ(checker->getEntry(6), (Entry{"NEW", later}));
}

// The store and its lock file are opened by name: what is no regular file at their places is
// never opened. A store's place is set aside as a damaged store is, the lock file replaced.
TEST(NewLogChecker, StoreOrLockFileThatIsNoFileIsNeverOpened) {
  const struct {
    const char* name;
    const char* file;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"_db a link to /dev/zero", "_db", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
      {"_db a FIFO", "_db", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"_db a folder", "_db", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"_db-lock a FIFO", "_db-lock", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"_db-lock a link to /dev/zero", "_db-lock",
       [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir / c.file);
    std::vector<std::string> notices;
    auto checker = NewLogChecker(dir.path(), [&](const std::string& text) { notices.push_back(text); });
    ASSERT_TRUE(checker) << checker.error().text();
    // A round trip through the store shows that it is usable, not merely opened.
    ASSERT_TRUE((*checker)->AddEntry(5, "SER", kRecordTime));
    EXPECT_EQ((*checker)->getEntry(5), (Entry{"SER", kRecordTime}));
    // One notice in either case: for the store renamed or for the lock file removed.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_THAT(notices[0], HasSubstr("not a regular file"));
    for (const char* file : {"_db", "_db-lock"}) {
      struct stat st {};
      // lstat looks at the entry itself, so a link still in place would be noticed.
      ASSERT_EQ(::lstat((dir / file).c_str(), &st), 0) << file;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
    }
  }
}

}  // namespace
}  // namespace logger
