/*
 * Keeps one register's state in a JSON file that several processes share under a file lock. A call
 * goes through acquire, which locks and loads the state if the file changed, then works on the
 * Register, then save, then release. save appends printed documents to the tape first and replaces
 * the state file only when the state differs from the one last seen. That last seen text and the
 * file's stamp are kept together by load and write; an empty text forces the next load to read the
 * file.
 */
#include "emulator/shared_register.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdint>
#include <expected>
#include <system_error>

#include "emulator/text.h"

namespace emulator {
namespace {

constexpr std::chrono::seconds kBusyAfter{30};

std::unexpected<Failure> systemFailure(const std::string& what, int error) {
  return fail(Code::Internal, std::string(failure(Code::Internal).description) + ": " + what + ": " +
                                  std::generic_category().message(error));
}

// Writes all of `text`, through short writes and interrupted calls.
bool writeFully(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written for a non-empty text counts as failure too; otherwise the loop could spin
    // without progress.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The result becomes part of file names, so a changed hash would make a register with a replaced
// serial start anew beside its old file.
std::uint64_t serialHash(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// The whole file; the errno of the failure otherwise.
std::expected<std::string, int> readFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buffer[8192];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::string fileNameOf(std::string_view serialNumber) {
  std::string name;
  // An empty serial counts as replaced, so its file gets a hash for a name instead of being just
  // ".json".
  bool replaced = serialNumber.empty();
  for (char c : serialNumber) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    name += kept ? c : '_';
    replaced = replaced || !kept;
  }
  if (name.size() > 64) {
    name.resize(64);
    replaced = true;
  }
  // Hashes the original serial, not the cleaned name: "A/1" and "A_1" both clean to "A_1", but
  // only the first gets a suffix.
  if (replaced) name += "-" + std::to_string(serialHash(serialNumber) % 1000000007);
  return name;
}

RegisterFile::RegisterFile(const std::filesystem::path& folder, std::string_view serialNumber)
    : serialNumber_(serialNumber), folder_(folder) {
  const std::string name = fileNameOf(serialNumber);
  state_ = folder / (name + ".json");
  // The lock needs a file of its own: each save renames a new file over the state, and a lock on
  // the old one would no longer keep others out.
  lock_ = folder / (name + ".lock");
  tape_ = folder / (name + ".tape.txt");
}

RegisterFile::~RegisterFile() {
  release();
  if (lockFd_ >= 0) ::close(lockFd_);
}

Outcome RegisterFile::acquire(Register& reg) {
  if (lockFd_ < 0) {
    std::error_code ec;
    // The error is not looked at here, since a folder that could not be made shows up as a failure
    // of the open that follows.
    std::filesystem::create_directories(folder_, ec);
    lockFd_ = ::open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd_ < 0) return systemFailure(lock_.string(), errno);
  }
  // A register held longer than this by another user (one stuck in a call) answers as busy.
  const auto deadline = std::chrono::steady_clock::now() + kBusyAfter;
  auto pause = std::chrono::microseconds(200);
  while (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return systemFailure("flock " + lock_.string(), errno);
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(Code::Internal, std::string(failure(Code::Internal).description) + ": ККТ занята другим подключением");
    std::this_thread::sleep_for(pause);
    // Waits double from 200 microseconds through 6400 and then stay at 10000, so a short hold is
    // noticed fast and a long one costs little.
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
  locked_ = true;
  if (auto loaded = load(reg); !loaded) {
    release();
    return loaded;
  }
  return {};
}

// Reads the state only when the file is another than the one seen last: every save replaces it.
Outcome RegisterFile::load(Register& reg) {
  struct stat st {};
  if (::stat(state_.c_str(), &st) != 0) {
    if (errno != ENOENT) return systemFailure(state_.string(), errno);
    seen_.clear();
    seenStamp_ = {};
    // The file may have vanished after `reg` was loaded from it, so `reg` is reset to a new
    // register's state rather than left alone.
    return reg.restore(Register().state());
  }
  const Stamp stamp{st.st_ino, st.st_mtim, st.st_size};
  // Nothing is loaded on a match, so the caller must pass the same Register each time, still
  // holding what was last read or saved.
  if (!seen_.empty() && stamp == seenStamp_) return {};
  auto text = readFile(state_);
  if (!text) return systemFailure(state_.string(), text.error());
  const nlohmann::json state = readJson(*text);
  if (state.is_discarded())
    return fail(Code::Internal, std::string(failure(Code::Internal).description) + ": " + state_.string() + " не JSON");
  EMULATOR_TRY(reg.restore(state));
  // Takes the register's own dump rather than the file's text, because save compares against that
  // dump; other spacing in the file then causes no needless write.
  seen_ = reg.state().dump();
  seenStamp_ = stamp;
  return {};
}

Outcome RegisterFile::save(const Register& reg, const std::vector<Printout>& printouts, const Identity& identity) {
  if (!printouts.empty()) {
    std::string text;
    for (const Printout& printout : printouts) text += printOnTape(printout, identity);
    const int fd = ::open(tape_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return systemFailure(tape_.string(), errno);
    const bool written = writeFully(fd, text);
    ::close(fd);
    if (!written) return systemFailure(tape_.string(), errno);
  }
  std::string text = reg.state().dump();
  if (text == seen_) return {};
  return write(text);
}

// Temp file, fsync, rename, fsync of the folder: a crash at any moment leaves the old state or
// the new one, never a part of either.
Outcome RegisterFile::write(const std::string& text) {
  seen_.clear();  // until the new state is known to be the file's
  const std::filesystem::path temp = state_.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return systemFailure(temp.string(), errno);
  // The data must be on disk before the rename, or a crash could leave the state's name on an
  // incomplete file.
  const bool written = writeFully(fd, text) && ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!written) return systemFailure(temp.string(), error);
  if (::rename(temp.c_str(), state_.c_str()) != 0) return systemFailure(state_.string(), errno);
  if (const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  struct stat st {};
  if (::stat(state_.c_str(), &st) != 0) return {};  // read again next time
  seen_ = text;
  seenStamp_ = {st.st_ino, st.st_mtim, st.st_size};
  return {};
}

void RegisterFile::release() {
  // Lets the destructor call this whether or not the lock is held, even if the lock file was never
  // opened.
  if (!locked_) return;
  ::flock(lockFd_, LOCK_UN);
  locked_ = false;
}

}  // namespace emulator
