#pragma once
// Internal to the binding: how IVexo calls through one slot of its table, and the sized reads.
// Included by the IVexo sources only.

#include <string>
#include <type_traits>
#include <vector>

#include "pkg/vexo/ivexo.h"
#include "pkg/vexo/wide_string.h"

namespace vexo10 {

namespace detail {

// Sized getters are asked with this capacity first, then once more with exactly the size they
// answer. A larger answer than kMaxReadCapacity, the longest text an answer of the service may
// carry, is taken as a fault of the library: it reads as an empty value instead of an
// allocation that could end the process, and from a driver host it is a malformed answer, the
// host's end, with nothing allocated for it.
inline constexpr int kFirstReadCapacity = 128;
inline constexpr int kMaxReadCapacity = static_cast<int>(wire::kMaxTextResult);

template <class Unit>
struct SizedRead {
  std::vector<Unit> buffer;  // zero-filled before the library writes into it
  int needed = 0;            // the first answer: the size the whole value needs
};

// get(buffer, capacity) -> needed, through `slot` of `host` (none: in this process).
template <class Unit, class Getter>
SizedRead<Unit> readSized(DriverHost* host, SlotIndex slot, Getter&& get) {
  std::vector<Unit> buffer(kFirstReadCapacity, Unit{});
  int needed = get(buffer.data(), kFirstReadCapacity);
  if (needed > kMaxReadCapacity) {
    if (host != nullptr)
      (void)host->RefuseAnswer(slot, "it reports a value of " + std::to_string(needed) +
                                         " units, more than an answer may hold (" + std::to_string(kMaxReadCapacity) + ")");
    return {{}, needed};
  }
  if (needed > kFirstReadCapacity) {
    buffer.assign(static_cast<std::size_t>(needed), Unit{});
    get(buffer.data(), needed);  // its answer is not needed: the size is known
  }
  return {std::move(buffer), needed};
}

}  // namespace detail

template <auto Slot>
template <class... Args>
Expected<wire::Kept<Slot>> IVexo::Entered<Slot>::operator()(Args... args) const {
  if (host) return host->Invoke<Slot>(args...);
  if constexpr (std::is_void_v<wire::Kept<Slot>>) {
    function(handle, args...);
    return {};
  } else {
    return wire::Result<wire::ReturnOf<Slot>>::keep(function(handle, args...));
  }
}

template <auto Slot>
Expected<IVexo::Entered<Slot>> IVexo::entry() const {
  if (!enter()) return fail(Error{kDestroyedInstanceCode, std::string(kDestroyedInstanceText)});
  InFlight guard(this);
  if (host_) {
    if (auto end = host_->Ended()) return fail(*end);
    if (!host_->Has(SlotInfo<Slot>::index)) return fail(missingEntryPoint(SlotInfo<Slot>::name));
    return Entered<Slot>{nullptr, host_.get(), nativePointer, std::move(guard)};
  }
  SlotType<Slot> function = functions.*Slot;
  if (function == nullptr) return fail(missingEntryPoint(SlotInfo<Slot>::name));
  return Entered<Slot>{function, nullptr, nativePointer, std::move(guard)};
}

template <auto Slot, class... Args>
Status IVexo::call(Args... args) {
  auto function = entry<Slot>();
  if (!function) return std::unexpected(function.error());
  if constexpr (!std::is_void_v<wire::Kept<Slot>>) {
    if (function->host) {
      // Hosted, a failure comes with its error in the same round trip.
      auto reported = function->host->template InvokeReporting<Slot>(args...);
      if (!reported) return driverFailed(SlotInfo<Slot>::name, reported.error());
      if (reported->first == 0) return {};
      return driverFailed(SlotInfo<Slot>::name, reported->second ? Err(*reported->second) : Err(captureError()));
    }
  }
  auto result = (*function)(args...);
  if (!result) return driverFailed(SlotInfo<Slot>::name, result.error());
  if constexpr (!std::is_void_v<wire::Kept<Slot>>) {
    if (*result != 0) return driverFailed(SlotInfo<Slot>::name, captureError());
  }
  return {};
}

template <auto Slot, class... Args>
auto IVexo::query(Args... args) const {
  using Result = wire::Kept<Slot>;
  auto function = entry<Slot>();
  if (!function) return Result{};
  return (*function)(args...).value_or(Result{});
}

template <auto Slot, class... Args>
std::string IVexo::readText(Args... args) const {
  auto function = entry<Slot>();
  if (!function) return {};
  auto read = detail::readSized<wchar_t>(
      function->host, SlotInfo<Slot>::index, [&](wchar_t* buffer, int capacity) { return (*function)(args..., buffer, capacity).value_or(0); });
  return WcharTToString(read.buffer).value_or(std::string());
}

}  // namespace vexo10
