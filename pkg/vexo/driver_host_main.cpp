// ovra-driver-host: one driver instance in a process of its own, for the service's DriverHost.
//
//   ovra-driver-host --library <path>
//
// fd 3 is the first channel, fd 4 the control socket, on which the service hands over further
// channels; each channel gets a thread that runs its calls one by one. fd 5 is the library's
// file, which the service found and checked; this host loads that open file and never looks up a
// path itself: <path> only names it in texts. When the control socket closes (the service
// stopped this host, or has itself gone), the instance is destroyed if it is still there and
// nobody is inside it, and the host exits. A fault inside the library ends
// this process by its signal, which the service reports; nothing here catches it.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/vexo/host_channel.h"
#include "pkg/vexo/host_reaper.h"
#include "pkg/vexo/host_sandbox.h"
#include "pkg/vexo/host_wire.h"
#include "pkg/vexo/loader.h"

namespace {

using vexo10::functionPointers;
using vexo10::SlotIndex;
namespace wire = vexo10::wire;

constexpr int kFirstChannel = 3;
constexpr int kControl = 4;
constexpr int kLibrary = 5;
constexpr int kMalformed = 70;  // a request this host cannot read: the service and host disagree

// The one instance: its table and handle, and the calls inside it now.
class Instance {
 public:
  explicit Instance(const functionPointers& table) : table_(table) {}

  // Runs one request; false when it is malformed. The answer repeats the request's sequence
  // number and slot, so the service can tell it from a stale one.
  bool Run(wire::Reader& request, wire::Writer& answer) {
    const auto sequence = request.get<uint32_t>();
    const auto slot = request.get<uint16_t>();
    const auto then = request.get<wire::Then>();
    if (!request.ok() || slot >= vexo10::kSlotCount || then > wire::Then::ErrorOnFailure) return false;
    answer.put(sequence);
    answer.put(slot);
    libvexo_handle handle;
    {
      std::lock_guard lock(mu_);
      handle = handle_;
      ++inside_;
    }
    const auto served = kServers[slot].serve(request, answer, table_, handle);
    if (served.sound) wire::writeTail(answer, then, served.failed, [&] { return capturedError(handle); });
    std::lock_guard lock(mu_);
    --inside_;
    if (kServers[slot].setsHandle) handle_ = handle;  // a creator or the destroy wrote it
    if (static_cast<SlotIndex>(slot) == SlotIndex::libvexo_destroy) destroyed_ = true;
    return served.sound;
  }

  // Destroys an instance the service left behind, unless a call is still inside it.
  void Abandon() {
    std::lock_guard lock(mu_);
    if (handle_ == nullptr || destroyed_ || inside_ > 0 || table_.libvexo_destroy == nullptr) return;
    table_.libvexo_destroy(&handle_);
    destroyed_ = true;
  }

  bool Idle() {
    std::lock_guard lock(mu_);
    return inside_ == 0;
  }

 private:
  // The driver's error right after a failed call, as the service would read it: the code, then
  // the description, read again at its full size when it is longer than the first buffer.
  std::optional<wire::CapturedError> capturedError(libvexo_handle handle) const {
    if (table_.libvexo_error_code == nullptr || table_.libvexo_error_description == nullptr) return std::nullopt;
    constexpr int kFirstCapacity = 128;
    wire::CapturedError error{table_.libvexo_error_code(handle), std::vector<wchar_t>(kFirstCapacity)};
    const int needed = table_.libvexo_error_description(handle, error.description.data(), kFirstCapacity);
    if (needed > wire::kMaxCapturedUnits) return std::nullopt;
    if (needed > kFirstCapacity) {
      error.description.assign(static_cast<std::size_t>(needed), wchar_t{});
      table_.libvexo_error_description(handle, error.description.data(), needed);
    }
    while (!error.description.empty() && error.description.back() == wchar_t{}) error.description.pop_back();
    return error;
  }

  struct Server {
    wire::Served (*serve)(wire::Reader&, wire::Writer&, const functionPointers&, libvexo_handle&);
    bool setsHandle;
  };
  template <auto Slot>
  static wire::Served serveSlot(wire::Reader& r, wire::Writer& w, const functionPointers& table, libvexo_handle& handle) {
    return wire::serve<Slot>(r, w, table.*Slot, handle);
  }
  static constexpr Server kServers[] = {
#define VEXO_ENTRY(slot, entry_point, type) \
  {&serveSlot<&functionPointers::slot>, wire::ShapeOf<&functionPointers::slot>::takesHandleAddress},
#include "pkg/vexo/entry_points.def"
  };

  const functionPointers table_;
  std::mutex mu_;
  libvexo_handle handle_ = nullptr;
  int inside_ = 0;
  bool destroyed_ = false;
};

void serveChannel(Instance& instance, int channel) {
  vexo10::UniqueFd owned(channel);
  for (;;) {
    auto request = vexo10::ReadFrame(channel);
    if (!request) return;  // the service closed it
    wire::Reader reader(*request);
    wire::Writer answer;
    if (!instance.Run(reader, answer)) std::_Exit(kMalformed);
    if (!vexo10::WriteAll(channel, answer.frame())) return;
  }
}

void greet(const vexo10::Expected<functionPointers>& table) {
  wire::Writer greeting;
  greeting.put(wire::kProtocolDigest);
  greeting.put(wire::kWireVersion);
  greeting.put<uint8_t>(table.has_value());
  if (!table) {
    const auto& text = table.error().text();
    greeting.putUnits(std::span(text.data(), text.size()));
  } else {
#define VEXO_ENTRY(slot, entry_point, type) greeting.put<uint8_t>(table->slot != nullptr);
#include "pkg/vexo/entry_points.def"
  }
  (void)vexo10::WriteAll(kFirstChannel, greeting.frame());
}

}  // namespace

int main(int argc, char** argv) {
  vexo10::SplitOffReaper();
  std::string_view library = argc == 3 && std::string_view(argv[1]) == "--library" ? argv[2] : "";
  ::signal(SIGPIPE, SIG_IGN);
  // What the driver runs (system(), a helper) must not inherit the channels: holding them, it
  // would keep the service from seeing this host's end.
  for (int fd : {kFirstChannel, kControl, kLibrary}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // A fault ends this process by its own signal, which the service names. A sanitizer's handler,
  // in a sanitizer build, would turn it into an exit status instead.
  for (int fatal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(fatal, SIG_DFL);

  // It ends only when its control socket closes, so the service destroys every instance in
  // order after a stop or a Ctrl-C that signalled the whole process group.
  for (int stop : {SIGINT, SIGTERM, SIGHUP}) ::signal(stop, SIG_IGN);

  // Confined before the library is loaded, so its constructors already run confined; a host
  // that cannot be is greeted as one whose library cannot be loaded.
  vexo10::Status confined = vexo10::LimitHostMemory();
  if (confined) confined = vexo10::DropCapabilities();
  if (confined) confined = vexo10::LockDownHost();
  auto table = confined ? vexo10::loadOpenedLibrary({vexo10::UniqueFd(kLibrary), std::string(library)})
                         : std::unexpected(confined.error());
  greet(table);
  if (!table) return 0;

  static Instance instance(*table);  // threads still blocked on a channel may outlive main
  std::thread(serveChannel, std::ref(instance), kFirstChannel).detach();
  for (int channel; (channel = vexo10::ReceiveFd(kControl)) >= 0;)
    std::thread(serveChannel, std::ref(instance), channel).detach();

  // A call still inside the library (a hang) would keep exit() from finishing its handlers.
  if (!instance.Idle()) std::_Exit(0);
  instance.Abandon();
  return 0;
}
