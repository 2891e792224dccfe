#pragma once
// A register that outlives its driver, as a device does: when VEXO_EMULATOR_STATE names a folder,
// the register's state lives there, one file per register (by serial number), replaced
// atomically at every change. Every instance and every process that uses the register takes
// the register's file lock (flock on a lock file beside the state) for each call and reads the
// state again when another one changed it, so all of them see one register, and a new process
// after a crash continues where the register was. Beside it, the register's paper tape: a text
// file to which every fiscal document is appended as a till prints it.

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/errors.h"
#include "emulator/register.h"
#include "emulator/settings.h"

namespace emulator {

inline constexpr const char* kStateFolderVariable = "VEXO_EMULATOR_STATE";

class RegisterFile {
 public:
  RegisterFile(const std::filesystem::path& folder, std::string_view serialNumber);
  ~RegisterFile();
  RegisterFile(const RegisterFile&) = delete;
  RegisterFile& operator=(const RegisterFile&) = delete;

  const std::string& serialNumber() const { return serialNumber_; }

  // Takes the register's lock and brings `reg` up to the saved state; a register without a file
  // yet starts new. Without the lock on failure.
  Outcome acquire(Register& reg);
  // Appends `printouts` to the tape and saves `reg` when it changed; the lock stays held.
  Outcome save(const Register& reg, const std::vector<Printout>& printouts, const Identity& identity);
  void release();

 private:
  struct Stamp {
    ino_t inode = 0;
    std::timespec modified{};
    off_t size = -1;
    bool operator==(const Stamp& o) const {
      return inode == o.inode && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
             size == o.size;
    }
  };
  Outcome load(Register& reg);
  Outcome write(const std::string& text);

  std::string serialNumber_;
  std::filesystem::path folder_, state_, lock_, tape_;
  int lockFd_ = -1;
  bool locked_ = false;
  std::string seen_;  // the state as last read or written here; empty when it must be read
  Stamp seenStamp_;
};

// A fiscal document as the register's printer puts it on the paper tape.
std::string printOnTape(const Printout& printout, const Identity& identity);
// A serial number as a file name: letters, digits, "-" and "_" kept, anything else "_", and a
// hash of the original added when anything was replaced, so two serials never share a file.
std::string fileNameOf(std::string_view serialNumber);

}  // namespace emulator
