// The driver host's reading of a request: for any entry point and any bytes, the arguments are
// read within the frame, and a request that reads whole gives the library buffers of the
// capacities it names and texts that end where the library will look for their end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "pkg/vexo/host_wire.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

namespace wire = vexo10::wire;

template <class Held>
void checkHeld(Held& held) {
  using Passed = decltype(held.pass());
  if constexpr (std::is_same_v<Passed, const char*> || std::is_same_v<Passed, const wchar_t*>) {
    // A text ends in a zero unit: the library's search for its end stays inside.
    if (held.present) FUZZ_CHECK(!held.units.empty() && held.units.back() == 0);
  }
  (void)held.pass();
}

template <auto Slot>
void readRequest(const std::vector<char>& request) {
  wire::Reader reader(request);
  auto held = wire::holdArgs<Slot>(reader);
  if (!reader.complete()) return;
  std::apply([](auto&... each) { (checkHeld(each), ...); }, held);
}

using Reading = void (*)(const std::vector<char>&);
constexpr Reading kReadings[] = {
#define VEXO_ENTRY(slot, entry_point, type) &readRequest<&vexo10::functionPointers::slot>,
#include "pkg/vexo/entry_points.def"
};

}  // namespace

// The first two bytes choose the entry point; the rest is the request after its slot number.
// Requests come from the service, but a bound broken here would let one bad frame take the host.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint16_t slot = 0;
  std::memcpy(&slot, data, sizeof slot);
  kReadings[slot % std::size(kReadings)](std::vector<char>(data + 2, data + size));
  return 0;
}
