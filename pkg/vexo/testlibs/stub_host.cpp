// A driver host that breaks the protocol in one chosen way, for the service's tests of what it
// accepts from a host. It is started as ovra-driver-host is, and takes its way of failing from
// the file name of its library: stub_host --library <folder>/<mode>, a file the service opened
// and checked as a library (see stub_modes.h) and this stub never loads. It greets (unless told
// not to), then answers every call as the mode says; an int call is answered 0 when the mode
// leaves it alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/vexo/host_channel.h"
#include "pkg/vexo/host_reaper.h"
#include "pkg/vexo/host_wire.h"

namespace {

namespace wire = vexo10::wire;
constexpr int kChannel = 3;

void send(const std::vector<char>& bytes) { (void)vexo10::WriteAll(kChannel, bytes); }

void hang() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  vexo10::SplitOffReaper();
  const std::string mode = argc == 3 ? std::filesystem::path(argv[2]).filename().string() : "";
  ::signal(SIGPIPE, SIG_IGN);
  if (mode == "no-greeting") return 0;
  wire::Writer greeting;
  greeting.put(mode == "other-protocol" ? wire::kProtocolDigest ^ 1 : wire::kProtocolDigest);
  greeting.put(wire::kWireVersion);
  greeting.put<uint8_t>(1);
  for (std::size_t slot = 0; slot < vexo10::kSlotCount; ++slot) greeting.put<uint8_t>(1);
  send(greeting.frame());

  for (;;) {
    auto request = vexo10::ReadFrame(kChannel);
    if (!request) return 0;
    wire::Reader in(*request);
    const auto sequence = in.get<uint32_t>();
    const auto slot = in.get<uint16_t>();
    const auto then = in.get<wire::Then>();
    if (mode == "hang") hang();  // a driver stuck in every call, its creator's too
    if (mode == "fork-crash" || mode == "fork-hang") {
      // A driver that starts a helper which outlives it, holding every descriptor it had: a lock
      // on STUB_CHILD_FILE among them, which is free again once both are gone, whatever their pids
      // read as in the test's namespace.
      if (const char* file = std::getenv("STUB_CHILD_FILE")) ::flock(::open(file, O_RDWR | O_CREAT, 0600), LOCK_EX);
      if (::fork() == 0) hang();
      if (mode == "fork-crash") ::raise(SIGSEGV);
      hang();
    }
    wire::Writer answer;
    answer.put(mode == "stale" ? sequence - 1 : sequence);
    answer.put(slot);
    const auto index = static_cast<vexo10::SlotIndex>(slot);
    const bool creates = index == vexo10::SlotIndex::libvexo_create || index == vexo10::SlotIndex::libvexo_create_with_id;
    if (mode == "fails" && !creates) {
      // Every call fails, its error added as asked; asked for the error apart, it leaves.
      if (index == vexo10::SlotIndex::libvexo_error_code || index == vexo10::SlotIndex::libvexo_error_description)
        return 3;
      answer.put<int32_t>(3);
      if (then == wire::Then::ErrorOnFailure) {
        const std::wstring text = L"Нет бумаги";
        answer.put<uint8_t>(1);
        answer.put<int32_t>(3);
        answer.putUnits(std::span<const wchar_t>(text.data(), text.size()));
      }
      send(answer.frame());
      continue;
    }
    if (mode == "oversized-value" && index == vexo10::SlotIndex::libvexo_get_param_str) {
      // A text getter that reports a size beyond any answer, and leaves if asked for it in full.
      (void)in.get<int32_t>();  // the parameter's id
      if (in.get<int32_t>() >= (1 << 24)) return 42;
      answer.put<int32_t>(1 << 24);
      answer.putUnits(std::span<const wchar_t>());
      send(answer.frame());
      continue;
    }
    answer.put<int32_t>(0);
    if (then == wire::Then::ErrorOnFailure) answer.put<uint8_t>(0);  // it succeeded: no error added
    if (mode == "promises-more") {
      // The length is right, the bytes stop short of it.
      auto frame = answer.frame();
      frame.resize(frame.size() - 4);
      send(frame);
      hang();
    } else if (mode == "huge") {
      const uint32_t promised = 200u << 20;
      std::vector<char> head(sizeof promised);
      std::memcpy(head.data(), &promised, sizeof promised);
      send(head);
      hang();
    } else if (mode == "over-capacity") {
      // A wide getter: its request holds the capacity; the answer writes more than that.
      const auto capacity = in.get<int32_t>();
      std::vector<wchar_t> text(static_cast<std::size_t>(capacity) + 8, L'z');
      answer.putUnits(std::span<const wchar_t>(text));
      send(answer.frame());
    } else if (mode == "trailing") {
      // A wide getter's good answer, then bytes no argument accounts for (within the size bound).
      const std::wstring text = L"ab";
      answer.putUnits(std::span<const wchar_t>(text.data(), text.size()));
      for (int i = 0; i < 3; ++i) answer.put<uint8_t>(7);
      send(answer.frame());
    } else if (mode == "descriptor") {
      (void)vexo10::SendFd(kChannel, STDIN_FILENO);  // a byte with a descriptor, then the answer
      send(answer.frame());
    } else if (mode == "one-too-many") {
      send(answer.frame());
      send(answer.frame());  // the next call would read this one
    } else {
      send(answer.frame());
    }
  }
}
