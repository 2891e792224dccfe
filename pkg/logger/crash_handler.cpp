#include "pkg/logger/crash_handler.h"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "pkg/logger/batching_writer.h"
#include "pkg/logger/fileutil.h"

namespace logger {

namespace {

struct FatalSignal {
  int number;
  std::string_view name;
};

constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}};

constexpr int kMaxFrames = 64;
constexpr size_t kAltStackSize = 64 * 1024;  // the handler's frames and its 8 KiB record

// What the handler reads. Set by InstallCrashHandler before the handlers go in; `keep` holds the
// log alive, the handler reads it through `log`.
struct CrashState {
  std::shared_ptr<Logger> keep;
  std::atomic<Logger*> log{nullptr};
  std::atomic<long> utcOffset{0};  // seconds east of UTC, at installation
  std::atomic<pid_t> handlingThread{0};
};

CrashState& crashState() {
  static CrashState* state = new CrashState;  // never destroyed: a crash may come during exit
  return *state;
}

// A line built in fixed memory: the handler may not allocate. What does not fit is cut.
class FixedLine {
 public:
  FixedLine& add(std::string_view text) {
    for (char c : text)
      if (size_ < buf_.size()) buf_[size_++] = c;
    return *this;
  }
  FixedLine& addDecimal(uint64_t value, int width = 1) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 || n < width);
    while (n > 0) add({&digits[--n], 1});
    return *this;
  }
  FixedLine& addHex(uintptr_t value) {
    static constexpr char kHex[] = "0123456789abcdef";
    char digits[16];
    int n = 0;
    do {
      digits[n++] = kHex[value & 0xF];
      value >>= 4;
    } while (value != 0);
    add("0x");
    while (n > 0) add({&digits[--n], 1});
    return *this;
  }
  std::string_view text() const { return {buf_.data(), size_}; }

 private:
  std::array<char, 8192> buf_;
  size_t size_ = 0;
};

// The log's "time" text ("2024.03.05 09:07:05.12") by arithmetic alone, in the installation's offset.
void addLogTime(FixedLine& line) {
  using namespace std::chrono;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto local = sys_seconds(seconds(now.tv_sec + crashState().utcOffset.load()));
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{local - day};
  line.addDecimal(static_cast<unsigned>(int(date.year()) % 10000), 4).add(".");
  line.addDecimal(unsigned(date.month()), 2).add(".").addDecimal(unsigned(date.day()), 2).add(" ");
  line.addDecimal(clock.hours().count(), 2).add(":").addDecimal(clock.minutes().count(), 2).add(":");
  line.addDecimal(clock.seconds().count(), 2);
  unsigned ms = static_cast<unsigned>(now.tv_nsec / 1000000);
  if (ms == 0) return;
  int width = 3;
  while (ms % 10 == 0) ms /= 10, --width;
  line.add(".").addDecimal(ms, width);
}

std::string_view nameOf(int number) {
  for (const auto& s : kFatalSignals)
    if (s.number == number) return s.name;
  return "?";
}

void buildRecord(FixedLine& line, int number, const siginfo_t* info, pid_t thread, void* const* frames, int count) {
  line.add("{\"level\":\"fatal\",\"signal\":").addDecimal(static_cast<unsigned>(number));
  line.add(",\"signalName\":\"").add(nameOf(number)).add("\",\"thread\":").addDecimal(static_cast<uint64_t>(thread));
  if (info != nullptr && info->si_code > 0)  // sent by the kernel for a fault: where it was
    line.add(",\"address\":\"").addHex(reinterpret_cast<uintptr_t>(info->si_addr)).add("\"");
  line.add(",\"backtrace\":[");
  for (int i = 0; i < count; ++i) line.add(i == 0 ? "\"" : ",\"").addHex(reinterpret_cast<uintptr_t>(frames[i])).add("\"");
  line.add("],\"time\":\"");
  addLogTime(line);
  line.add("\",\"msg\":\"Аварийное завершение по сигналу ").add(nameOf(number)).add("\"}\n");
}

// Default action, then the signal again: the process ends of it, as without a handler.
void dieOf(int number) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(number, &fallback, nullptr);
  ::raise(number);  // pending while the handler blocks it
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, number);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::_exit(128 + number);  // only if the signal could not end the process
}

void onFatalSignal(int number, siginfo_t* info, void*) {
  CrashState& state = crashState();
  const pid_t self = ::gettid();
  pid_t none = 0;
  if (!state.handlingThread.compare_exchange_strong(none, self)) {
    if (none == self) dieOf(number);
    for (;;) ::pause();  // another thread's crash is being recorded; the process ends with it
  }
  FlushLogsAfterCrash();
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  FixedLine record;
  buildRecord(record, number, info, self, frames, count);
  Logger* log = state.log.load();
  if (log != nullptr && log->Destination() != nullptr) (void)log->Destination()->WriteAfterCrash(record.text());
  if (log == nullptr || !log->WritesToStderr()) (void)WriteAllRaw(STDERR_FILENO, record.text());
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
  dieOf(number);
}

// The calling thread's own stack may be what ran out: give the handler another one.
vexo10::Status addAltStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return {};
  stack_t stack{};
  stack.ss_sp = new char[kAltStackSize];  // for the thread's life, which may be the process's
  stack.ss_size = kAltStackSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    delete[] static_cast<char*>(stack.ss_sp);
    return vexo10::fail("crash handler: " + SysError("sigaltstack", "", errno));
  }
  return {};
}

long localUtcOffset() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return tm.tm_gmtoff;
}

}  // namespace

vexo10::Status InstallCrashHandler(std::shared_ptr<Logger> log) {
  CrashState& state = crashState();
  void* warmUp[1];
  (void)::backtrace(warmUp, 1);  // its first call loads the unwinder, which allocates
  state.utcOffset = localUtcOffset();
  state.log = log.get();
  state.keep = std::move(log);
  if (auto stack = addAltStack(); !stack) return stack;
  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const auto& s : kFatalSignals) sigaddset(&action.sa_mask, s.number);  // a fault inside ends the process
  for (const auto& s : kFatalSignals)
    if (::sigaction(s.number, &action, nullptr) != 0)
      return vexo10::fail("crash handler: " + SysError("sigaction", s.name, errno));
  return {};
}

}  // namespace logger
