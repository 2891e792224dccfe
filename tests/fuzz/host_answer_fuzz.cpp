// The service's reading of a driver host's answer, which a host running a corrupted driver may
// fill with anything: for any entry point and any bytes within the bound its request sets, the
// answer is read within the caller's buffers, and only an answer that reads whole without
// writing is then written out, whole again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/vexo/host_wire.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

namespace wire = vexo10::wire;

// Every buffer's capacity, and every int (which follows a buffer as its capacity or length).
constexpr int kCapacity = 8;

// One argument's value, its storage kept in `arena`: out buffers exactly kCapacity units long,
// so a write past them is the sanitizer's to see; texts in, empty and terminated.
template <class T>
T argument(std::deque<std::vector<char>>& arena) {
  if constexpr (std::is_same_v<T, int>) {
    return kCapacity;
  } else if constexpr (std::is_pointer_v<T>) {
    using Unit = std::remove_cv_t<std::remove_pointer_t<T>>;
    if constexpr (std::is_void_v<Unit>) {
      return nullptr;
    } else {
      const std::size_t units = std::is_const_v<std::remove_pointer_t<T>> ? kCapacity + 1 : kCapacity;
      auto& storage = arena.emplace_back(units * sizeof(Unit), '\0');
      return reinterpret_cast<T>(storage.data());
    }
  } else {
    return T{};
  }
}

template <auto Slot>
void readAnswer(wire::Then then, const std::vector<char>& answer) {
  std::deque<std::vector<char>> arena;
  using Args = wire::ArgsOf<Slot>;
  const Args args = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return Args{argument<std::tuple_element_t<I, Args>>(arena)...};
  }(std::make_index_sequence<std::tuple_size_v<Args>>());
  if (answer.size() > wire::maxAnswer<Slot>(args) + wire::maxTail(then) - wire::kAnswerHeadBytes) return;  // refused unread

  const auto before = arena;
  wire::Reader dry(answer);
  (void)wire::readAnswer<Slot, false>(dry, args);
  const auto dryError = wire::readTail(dry, then);
  FUZZ_CHECK(arena == before);  // the dry read writes nothing
  if (!dry.complete()) return;
  wire::Reader reader(answer);
  (void)wire::readAnswer<Slot, true>(reader, args);
  const auto error = wire::readTail(reader, then);
  FUZZ_CHECK(reader.complete());
  FUZZ_CHECK(error.has_value() == dryError.has_value());
  if (error) FUZZ_CHECK(error->description.size() <= static_cast<std::size_t>(wire::kMaxCapturedUnits));
}

using Reading = void (*)(wire::Then, const std::vector<char>&);
constexpr Reading kReadings[] = {
#define VEXO_ENTRY(slot, entry_point, type) &readAnswer<&vexo10::functionPointers::slot>,
#include "pkg/vexo/entry_points.def"
};

}  // namespace

// The first two bytes choose the entry point, the third whether the host was asked to add the
// error of a failure; the rest is the answer after its head.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint16_t slot = 0;
  std::memcpy(&slot, data, sizeof slot);
  const auto then = data[2] % 2 == 0 ? wire::Then::Answer : wire::Then::ErrorOnFailure;
  kReadings[slot % std::size(kReadings)](then, std::vector<char>(data + 3, data + size));
  return 0;
}
