/*
 * Chooses and prepares the folder for the outcome store and reads the store's limits from the
 * environment. PrepareStateDir has to run before MoveStoreFromLogFolder, which renames or copies
 * into the folder and does not create it. VolatileReason asks the file system about an existing
 * folder; one it cannot query gets the same empty answer as a lasting disk. Other failures return
 * as errors that name the path or the setting.
 */
#include "internal/idempotency/state_folder.h"

#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/idempotency/outcome_store.h"

namespace idempotency {

namespace {
constexpr long kMaxKeepHours = 720;  // a month: longer than any client retries a sale
constexpr const char* kKeepSetting = "OVRA_IDEMPOTENCY_HOURS";
constexpr const char* kShareSetting = "OVRA_OUTCOME_SHARE_PER_REGISTER";
// Only the service (and its group) reads what its clients sold.
constexpr mode_t kStateFolderMode = 0750;

// Makes the folder and the missing ones above it with kStateFolderMode (before the file-creation
// mask); folders already there are left as they are.
std::error_code MakeStateFolders(const std::filesystem::path& dir) {
  // Grows by one part a turn: "/a/b/" gives "/", "/a", "/a/b" and then "/a/b/", because the
  // trailing slash counts as an empty last part. The repeat only meets EEXIST.
  std::filesystem::path made;
  for (const auto& part : dir) {
    made /= part;
    if (::mkdir(made.c_str(), kStateFolderMode) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  std::error_code ec;
  // EEXIST is also what mkdir reports when a plain file has the name, so the result is checked to
  // be a folder.
  if (!std::filesystem::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  return ec;
}
}  // namespace

std::string StateDir() {
  const char* text = std::getenv("OVRA_STATE_DIR");
  // A variable set to empty text counts as unset.
  std::string dir = text != nullptr && *text != '\0' ? text : std::string(kDefaultStateDir);
  if (!dir.ends_with('/')) dir += '/';
  return dir;
}

vexo10::Status PrepareStateDir(const std::string& dir) {
  if (const auto ec = MakeStateFolders(dir); ec)
    return vexo10::fail(fmt::format("cannot create the state folder {}: {}", dir, ec.message()));
  // The file-creation mask may have cut mkdir's mode, and a folder that was already there kept its
  // own, so the mode is set outright. EPERM, as for a folder owned by another user, is let pass.
  if (::chmod(dir.c_str(), kStateFolderMode) != 0 && errno != EPERM)
    return vexo10::fail(fmt::format("cannot set the state folder's mode {}: {}", dir, std::strerror(errno)));
  return {};
}

vexo10::Expected<bool> MoveStoreFromLogFolder(const std::string& logDir, const std::string& stateDir) {
  namespace fs = std::filesystem;
  const fs::path from = fs::path(logDir) / kStoreFile, to = fs::path(stateDir) / kStoreFile;
  std::error_code ec;
  // symlink_status does not follow a link, so a link is seen as a link and not as its target's
  // type.
  const auto found = fs::symlink_status(from, ec).type();
  // Nothing to move is false, not an error. The target is looked at before the source's type, so
  // once the state folder has a store, whatever lies in the log folder is ignored.
  if (found == fs::file_type::not_found || fs::exists(to, ec) || fs::equivalent(logDir, stateDir, ec)) return false;
  // The driver writes into the log folder: a link or FIFO there is never taken for the store.
  if (found != fs::file_type::regular)
    return vexo10::fail(fmt::format("{} is not a regular file: left in the log folder", from.string()));
  // LMDB's lock file holds no data; a fresh one is made at open.
  fs::remove(fs::path(logDir) / (std::string(kStoreFile) + "-lock"), ec);
  // This call overwrites ec, so a lock file that was missing or could not be removed does not stop
  // the move.
  fs::rename(from, to, ec);
  // A rename cannot cross file systems, as when the log folder is a RAM disk. The source is
  // removed only after the copy succeeded, and an error of either step is reported below.
  if (ec == std::errc::cross_device_link) {
    ec.clear();
    if (fs::copy_file(from, to, ec) && !ec) fs::remove(from, ec);
  }
  if (ec) return vexo10::fail(fmt::format("cannot move {} to {}: {}", from.string(), to.string(), ec.message()));
  return true;
}

std::string VolatileReason(const std::string& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return "";
  if (static_cast<unsigned long>(fs.f_type) == TMPFS_MAGIC) return "it is on a tmpfs, which a reboot empties";
  if (static_cast<unsigned long>(fs.f_type) == RAMFS_MAGIC) return "it is on a ramfs, which a reboot empties";
  return "";
}

vexo10::Expected<std::chrono::hours> KeepFromEnv() {
  const char* text = std::getenv(kKeepSetting);
  if (text == nullptr || *text == '\0')
    return std::chrono::duration_cast<std::chrono::hours>(OutcomeStore::kDefaultKeep);
  char* end = nullptr;
  // strtol reports overflow through errno and does not reset it on success, so a value left by an
  // earlier call would refuse a good number.
  errno = 0;
  const long hours = std::strtol(text, &end, 10);
  // strtol stops at the first character that is no digit: "24h" leaves end at "h" and is refused.
  // Text with no digits leaves end at its start, which is not the terminator as empty text was
  // handled above.
  if (*end != '\0' || errno != 0 || hours < 1 || hours > kMaxKeepHours)
    return vexo10::fail(fmt::format("{}=\"{}\": a whole number of hours from 1 to {} is needed", kKeepSetting, text,
                                    kMaxKeepHours));
  return std::chrono::hours(hours);
}

vexo10::Expected<unsigned> SharePerRegisterFromEnv() {
  const char* text = std::getenv(kShareSetting);
  if (text == nullptr || *text == '\0') return OutcomeStore::kDefaultSharePerScope;
  char* end = nullptr;
  errno = 0;
  const long percent = std::strtol(text, &end, 10);
  // The lower bound also keeps a negative number from wrapping in the cast to unsigned below.
  if (*end != '\0' || errno != 0 || percent < 1 || percent > 100)
    return vexo10::fail(fmt::format("{}=\"{}\": a whole number of percent from 1 to 100 is needed", kShareSetting, text));
  return static_cast<unsigned>(percent);
}

}  // namespace idempotency
