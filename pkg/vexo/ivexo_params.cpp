// IVexo: parameter setters and getters.

#include <algorithm>

#include "pkg/vexo/ivexo.h"
#include "pkg/vexo/ivexo_calls.h"

namespace vexo10 {

namespace {

// The six setter entry points of one family.
template <auto Bool, auto Int, auto Double, auto Str, auto Bytes, auto DateTime>
struct SetterSlots {
  static constexpr auto boolean = Bool, integer = Int, real = Double, text = Str, bytes = Bytes, dateTime = DateTime;
};

using F = functionPointers;
using PlainSetters = SetterSlots<&F::libvexo_set_param_bool, &F::libvexo_set_param_int, &F::libvexo_set_param_double,
                                 &F::libvexo_set_param_str, &F::libvexo_set_param_bytearray,
                                 &F::libvexo_set_param_datetime>;
using UserSetters = SetterSlots<&F::libvexo_set_user_param_bool, &F::libvexo_set_user_param_int,
                                &F::libvexo_set_user_param_double, &F::libvexo_set_user_param_str,
                                &F::libvexo_set_user_param_bytearray, &F::libvexo_set_user_param_datetime>;
using NonPrintableSetters =
    SetterSlots<&F::libvexo_set_non_printable_param_bool, &F::libvexo_set_non_printable_param_int,
                &F::libvexo_set_non_printable_param_double, &F::libvexo_set_non_printable_param_str,
                &F::libvexo_set_non_printable_param_bytearray, &F::libvexo_set_non_printable_param_datetime>;

// Inherits the lambdas it is built from and pulls their call operators into one overload set, so
// std::visit picks the handler by the type of the held value. Without the using line the call
// would be ambiguous between the bases.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for clang 16 (the fuzz build), which does not deduce an aggregate's arguments.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// Two choices select the entry point: the family picks a set of six slots, then the type held in
// the form picks one of them. The setters return nothing, so a failure comes from entry() or from
// the driver host, and no library error code is read.
Status IVexo::setParamForm(ParamFamily family, int paramId, const ParamForm& form) {
  // The argument is an empty object passed for its type alone: call needs the slot as a template
  // argument, fixed at compile time.
  auto send = [&]<class Setters>(Setters) {
    return std::visit(
        Overloaded{
            [&](bool value) { return call<Setters::boolean>(paramId, value ? 1 : 0); },
            [&](unsigned int value) { return call<Setters::integer>(paramId, value); },
            [&](double value) { return call<Setters::real>(paramId, value); },
            [&](std::string_view value) { return call<Setters::text>(paramId, StringToWcharT(value).data()); },
            [&](std::span<const uint8_t> value) {
              // An empty span may still carry a non-null pointer, so the library gets null with
              // size 0 for it.
              const unsigned char* bytes = value.empty() ? nullptr : value.data();
              return call<Setters::bytes>(paramId, bytes, static_cast<int>(value.size()));
            },
            [&](const DateTimeFields& value) {
              return call<Setters::dateTime>(paramId, value.year, value.month, value.day, value.hour, value.minute,
                                             value.second);
            },
        },
        form);
  };
  switch (family) {
    case ParamFamily::User:
      return send(UserSetters{});
    case ParamFamily::NonPrintable:
      return send(NonPrintableSetters{});
    case ParamFamily::Plain:
      break;
  }
  return send(PlainSetters{});
}

// A nonzero answer, -1 included, reads as true; a failed call reads as false.
bool IVexo::GetParamBool(int paramId) const { return query<&F::libvexo_get_param_bool>(paramId) != 0; }

// The 32-bit unsigned answer is widened without a sign. A failure gives 0, the same as a stored 0.
uint64_t IVexo::GetParamInt(int paramId) const { return query<&F::libvexo_get_param_int>(paramId); }

double IVexo::GetParamDouble(int paramId) const { return query<&F::libvexo_get_param_double>(paramId); }

std::string IVexo::GetParamString(int paramId) const { return readText<&F::libvexo_get_param_str>(paramId); }

// A size of 0 or less reads as an empty array.
std::vector<uint8_t> IVexo::GetParamByteArray(int paramId) const {
  // The entry stays alive until the return, so a Destroy on another thread cannot come between the
  // two reads.
  auto function = entry<&F::libvexo_get_param_bytearray>();
  if (!function) return {};
  auto read = detail::readSized<uint8_t>(
      function->host, SlotIndex::libvexo_get_param_bytearray, [&](uint8_t* buffer, int capacity) { return (*function)(paramId, buffer, capacity).value_or(0); });
  // A negative size is raised to 0 before the cast; -1 would otherwise become a huge unsigned
  // number.
  auto size = static_cast<std::size_t>(std::max(read.needed, 0));
  // Cuts the zero-filled tail: an answer of 5 shrinks the 128 bytes to 5. After a refused answer
  // the buffer is empty while needed is large, and the smaller of the two keeps it empty.
  read.buffer.resize(std::min(size, read.buffer.size()));
  // The buffer is a member of a local, which a plain return would copy.
  return std::move(read.buffer);
}

ZonedDateTime IVexo::GetParamDateTime(int paramId) const {
  auto function = entry<&F::libvexo_get_param_datetime>();
  if (!function) return {};
  DateTimeFields fields;
  // The entry point returns nothing, so this tests only whether the call went through.
  if (!(*function)(paramId, &fields.year, &fields.month, &fields.day, &fields.hour, &fields.minute, &fields.second))
    return {};
  return localDateTime(fields);
}

// Unlike GetParamBool, a negative answer counts as no.
bool IVexo::IsParamAvailable(int paramId) const { return query<&F::libvexo_is_param_available>(paramId) > 0; }

}  // namespace vexo10
