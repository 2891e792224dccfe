#pragma once
// How one driver call crosses to a driver host process and back. Nothing here is written per
// entry point: a slot's request and answer follow from its C signature in libvexo.h, argument
// by argument, so the 154 slots of entry_points.def need no marshalling code of their own.
//
// A message is a frame: its length (uint32), then its bytes. A request is its sequence number
// (uint32), the slot number (uint16) and each argument's request part; an answer repeats the
// sequence number and the slot, then the result and each argument's answer part. Arguments
// cross by kind:
//   int, unsigned int, double    by value
//   void* (a parent window)      its numeric value; the host passes it on unchanged
//   const wchar_t*, const char*  the text, or null
//   const unsigned char*         the bytes, as many as the int after it counts, or null
//   wchar_t*, unsigned char*     an out buffer of the capacity the int after it gives: the
//                                request carries the capacity, the answer what the library
//                                wrote, without trailing zeros (the caller's buffer reads as
//                                if the library had been given a zero-filled one)
//   int*                         in and out: the value, then the value the library left
// The handle, or its address for the creators and libvexo_destroy, never crosses: a host holds
// one instance. A result crosses by value; a const char* result as text or null.
//
// The host runs closed code that may corrupt its own memory, so the service trusts none of an
// answer: its length is bounded by what its request can give back (maxAnswer), its sequence
// number and slot must be the request's, and nothing reaches the caller's buffers before the
// whole answer has been read once without writing (readAnswer<Slot, false>). A malformed
// answer is the host's end.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/vexo/libvexo.h"
#include "pkg/vexo/loader.h"

namespace vexo10::wire {

// Out buffers larger than this are refused: the binding never asks for more.
inline constexpr int kMaxBufferUnits = 1 << 24;
// A frame longer than this is taken as a broken peer.
inline constexpr uint32_t kMaxFrame = 1u << 28;
// The longest text result (a version, a service task's answer) a host may give back: more than
// any gRPC answer can carry.
inline constexpr uint32_t kMaxTextResult = 8u << 20;

// What both ends must agree on: this file's layout, and the entry points in their order with
// their C types. A host program of another build (a package upgrade under a running service)
// greets with other figures and is refused.
inline constexpr uint16_t kWireVersion = 3;
inline constexpr std::string_view kEntryPointList =
#define VEXO_ENTRY(slot, entry_point, type) #entry_point "(" #type ");"
#include "pkg/vexo/entry_points.def"
    ;
constexpr uint64_t Digest(std::string_view text) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}
inline constexpr uint64_t kProtocolDigest = Digest(kEntryPointList);

// What a host adds to an answer, as its request asks: with ErrorOnFailure, a call whose int
// result is not 0 comes back with the driver's error code and description, read right after
// it in the host, which saves the two or three round trips of asking for them.
enum class Then : uint8_t { Answer = 0, ErrorOnFailure = 1 };
// The longest description a host adds; a longer one is asked for the usual way.
inline constexpr int kMaxCapturedUnits = 1 << 16;

// The fields every answer starts with.
struct AnswerHead {
  uint32_t sequence;
  uint16_t slot;
};
inline constexpr std::size_t kAnswerHeadBytes = sizeof(uint32_t) + sizeof(uint16_t);

class Writer {
 public:
  Writer() : bytes_(sizeof(uint32_t)) {}  // room for the frame's length

  template <class T>
    requires std::is_trivially_copyable_v<T>
  void put(T value) {
    const auto* raw = reinterpret_cast<const char*>(&value);
    bytes_.insert(bytes_.end(), raw, raw + sizeof(T));
  }
  template <class Unit>
  void putUnits(std::span<const Unit> units) {
    put(static_cast<uint32_t>(units.size()));
    const auto* raw = reinterpret_cast<const char*>(units.data());
    bytes_.insert(bytes_.end(), raw, raw + units.size_bytes());
  }
  // The whole frame, its length filled in.
  std::vector<char>& frame() {
    const auto length = static_cast<uint32_t>(bytes_.size() - sizeof(uint32_t));
    std::memcpy(bytes_.data(), &length, sizeof length);
    return bytes_;
  }

 private:
  std::vector<char> bytes_;
};

// Reads a frame's bytes; a read past the end gives zeros and marks the reader broken.
class Reader {
 public:
  explicit Reader(std::span<const char> bytes) : bytes_(bytes) {}

  template <class T>
    requires std::is_trivially_copyable_v<T>
  T get() {
    T value{};
    if (!take(sizeof(T))) return value;
    std::memcpy(&value, bytes_.data() + at_ - sizeof(T), sizeof(T));
    return value;
  }
  template <class Unit>
  std::vector<Unit> getUnits(std::size_t maxUnits) {
    const auto count = get<uint32_t>();
    if (count > maxUnits || !take(std::size_t(count) * sizeof(Unit))) {
      ok_ = false;
      return {};
    }
    std::vector<Unit> units(count);
    if (count == 0) return units;  // no memcpy from or to a null pointer
    std::memcpy(units.data(), bytes_.data() + at_ - units.size() * sizeof(Unit), units.size() * sizeof(Unit));
    return units;
  }
  // Every byte read, none missing.
  bool complete() const { return ok_ && at_ == bytes_.size(); }
  bool ok() const { return ok_; }

 private:
  bool take(std::size_t size) {
    if (!ok_ || bytes_.size() - at_ < size) return ok_ = false;
    at_ += size;
    return true;
  }
  std::span<const char> bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// One argument kind. The calling side: send(writer, value, next) writes the request part, where
// next is the int argument that follows (a length or a capacity, else 0); receive(reader,
// value, next) reads the answer part into what value points to. The host: hold(reader) reads
// the request part into a Held, whose pass() is the argument for the library and whose
// answer(writer) writes the answer part after the call.
template <class T>
struct Arg;  // a new argument kind in libvexo.h needs its own below

template <class T>
  requires std::is_arithmetic_v<T>
struct Arg<T> {
  static void send(Writer& w, T value, int) { w.put(value); }
  static std::size_t maxAnswer(T, int) { return 0; }
  static void receive(Reader&, T, int, bool) {}
  struct Held {
    T value;
    T pass() const { return value; }
    void answer(Writer&) const {}
  };
  static Held hold(Reader& r) { return {r.get<T>()}; }
};

template <>
struct Arg<void*> {
  static void send(Writer& w, void* value, int) { w.put(reinterpret_cast<uint64_t>(value)); }
  static std::size_t maxAnswer(void*, int) { return 0; }
  static void receive(Reader&, void*, int, bool) {}
  struct Held {
    uint64_t value;
    void* pass() const { return reinterpret_cast<void*>(value); }
    void answer(Writer&) const {}
  };
  static Held hold(Reader& r) { return {r.get<uint64_t>()}; }
};

// Text or bytes in; Terminated: the library reads up to a zero unit, which is added back.
template <class Unit, bool Terminated>
struct UnitsIn {
  static void send(Writer& w, const Unit* value, int length) {
    w.put<uint8_t>(value != nullptr);
    if (value == nullptr) return;
    if constexpr (Terminated) {
      w.putUnits(std::span(value, std::char_traits<Unit>::length(value)));
    } else {
      w.putUnits(std::span(value, static_cast<std::size_t>(std::max(length, 0))));
    }
  }
  static std::size_t maxAnswer(const Unit*, int) { return 0; }
  static void receive(Reader&, const Unit*, int, bool) {}
  struct Held {
    bool present;
    std::vector<Unit> units;
    const Unit* pass() const { return present ? units.data() : nullptr; }
    void answer(Writer&) const {}
  };
  static Held hold(Reader& r) {
    Held held{r.get<uint8_t>() != 0, {}};
    if (held.present) held.units = r.getUnits<Unit>(kMaxFrame / sizeof(Unit));
    if (Terminated && held.present) held.units.push_back(Unit{});
    return held;
  }
};
template <>
struct Arg<const wchar_t*> : UnitsIn<wchar_t, true> {};
template <>
struct Arg<const char*> : UnitsIn<char, true> {};
template <>
struct Arg<const unsigned char*> : UnitsIn<unsigned char, false> {};

template <class Unit>
struct BufferOut {
  static void send(Writer& w, Unit* buffer, int capacity) { w.put<int32_t>(buffer != nullptr ? capacity : -1); }
  static std::size_t maxAnswer(Unit* buffer, int capacity) {
    return buffer == nullptr ? 0 : sizeof(uint32_t) + static_cast<std::size_t>(std::max(capacity, 0)) * sizeof(Unit);
  }
  static void receive(Reader& r, Unit* buffer, int capacity, bool write) {
    if (buffer == nullptr) return;
    const auto written = r.getUnits<Unit>(static_cast<std::size_t>(std::max(capacity, 0)));
    if (!write) return;
    std::copy(written.begin(), written.end(), buffer);
    std::fill(buffer + written.size(), buffer + std::max(capacity, 0), Unit{});
  }
  struct Held {
    bool present;
    std::vector<Unit> buffer;
    Unit* pass() { return present ? buffer.data() : nullptr; }
    void answer(Writer& w) const {
      if (!present) return;
      auto end = buffer.end();
      while (end != buffer.begin() && *(end - 1) == Unit{}) --end;
      w.putUnits(std::span(buffer.begin(), end));
    }
  };
  static Held hold(Reader& r) {
    const auto capacity = r.get<int32_t>();
    if (capacity > kMaxBufferUnits) {
      (void)r.getUnits<Unit>(0);  // marks the reader broken
      return {false, {}};
    }
    return {capacity >= 0, std::vector<Unit>(static_cast<std::size_t>(std::max(capacity, 0)))};
  }
};
template <>
struct Arg<wchar_t*> : BufferOut<wchar_t> {};
template <>
struct Arg<unsigned char*> : BufferOut<unsigned char> {};

template <>
struct Arg<int*> {
  static void send(Writer& w, int* value, int) { w.put<int32_t>(value != nullptr ? *value : 0); }
  static std::size_t maxAnswer(int*, int) { return sizeof(int32_t); }
  static void receive(Reader& r, int* value, int, bool write) {
    const auto left = r.get<int32_t>();
    if (write && value != nullptr) *value = left;
  }
  struct Held {
    int value;
    int* pass() { return &value; }
    void answer(Writer& w) const { w.put<int32_t>(value); }
  };
  static Held hold(Reader& r) { return {r.get<int32_t>()}; }
};

// A result as the calling side keeps it: a const char* result is copied at once, null being
// no text.
template <class R>
struct Result {
  using Kept = R;
  static constexpr std::size_t kMaxAnswer = sizeof(R);
  static Kept keep(R value) { return value; }
  static void answer(Writer& w, R value) { w.put(value); }
  static Kept read(Reader& r) { return r.get<R>(); }
};
template <>
struct Result<const char*> {
  using Kept = std::optional<std::string>;
  static constexpr std::size_t kMaxAnswer = sizeof(uint8_t) + sizeof(uint32_t) + kMaxTextResult;
  static Kept keep(const char* value) { return value != nullptr ? Kept(value) : std::nullopt; }
  static void answer(Writer& w, const char* value) {
    w.put<uint8_t>(value != nullptr);
    if (value != nullptr) w.putUnits(std::span(value, std::strlen(value)));
  }
  static Kept read(Reader& r) {
    if (r.get<uint8_t>() == 0) return std::nullopt;
    auto units = r.getUnits<char>(kMaxTextResult);
    return std::string(units.begin(), units.end());
  }
};

// A slot's C shape: R (*)(handle or handle address, Args...).
template <class F>
struct Shape;
template <class R, class First, class... A>
struct Shape<R (*)(First, A...)> {
  using Return = R;
  using Args = std::tuple<A...>;
  static constexpr bool takesHandleAddress = std::is_same_v<First, libvexo_handle*>;
};
template <auto Slot>
using ShapeOf = Shape<SlotType<Slot>>;
template <auto Slot>
using ArgsOf = typename ShapeOf<Slot>::Args;
template <auto Slot>
using ReturnOf = typename ShapeOf<Slot>::Return;

// What a slot's call gives its caller: the kept result, or nothing for a void slot.
template <class R>
struct KeptOf {
  using type = typename Result<R>::Kept;
};
template <>
struct KeptOf<void> {
  using type = void;
};
template <auto Slot>
using Kept = typename KeptOf<ReturnOf<Slot>>::type;

// The int after argument I, when there is one: the length or capacity of a buffer argument.
template <std::size_t I, class Tuple>
int lengthAfter(const Tuple& args) {
  if constexpr (I + 1 < std::tuple_size_v<Tuple>) {
    if constexpr (std::is_same_v<std::tuple_element_t<I + 1, Tuple>, int>) return std::get<I + 1>(args);
  }
  return 0;
}

// The calling side: the request of one call, numbered `sequence`.
template <auto Slot>
void writeRequest(Writer& w, uint32_t sequence, Then then, const ArgsOf<Slot>& args) {
  w.put(sequence);
  w.put(static_cast<uint16_t>(SlotInfo<Slot>::index));
  w.put(then);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (Arg<std::tuple_element_t<I, ArgsOf<Slot>>>::send(w, std::get<I>(args), lengthAfter<I>(args)), ...);
  }(std::make_index_sequence<std::tuple_size_v<ArgsOf<Slot>>>());
}

// The calling side: the most bytes an answer to this request can hold (after its length), the
// result's and every out argument's at their capacities; a longer one is malformed.
template <auto Slot>
std::size_t maxAnswer(const ArgsOf<Slot>& args) {
  using R = ReturnOf<Slot>;
  std::size_t bytes = kAnswerHeadBytes;
  if constexpr (!std::is_void_v<R>) bytes += Result<R>::kMaxAnswer;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((bytes += Arg<std::tuple_element_t<I, ArgsOf<Slot>>>::maxAnswer(std::get<I>(args), lengthAfter<I>(args))), ...);
  }(std::make_index_sequence<std::tuple_size_v<ArgsOf<Slot>>>());
  return bytes;
}

// The calling side: reads the answer (after its head) and gives the result; with Write, also
// into the out arguments. Read once without writing first, so that an answer that proves
// malformed halfway leaves the caller's buffers as they were.
template <auto Slot, bool Write>
auto readAnswer(Reader& r, const ArgsOf<Slot>& args) {
  using R = ReturnOf<Slot>;
  auto outs = [&] {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (Arg<std::tuple_element_t<I, ArgsOf<Slot>>>::receive(r, std::get<I>(args), lengthAfter<I>(args), Write), ...);
    }(std::make_index_sequence<std::tuple_size_v<ArgsOf<Slot>>>());
  };
  if constexpr (std::is_void_v<R>) {
    outs();
  } else {
    auto result = Result<R>::read(r);
    outs();
    return result;
  }
}

// The driver's error as a host adds it to an answer.
struct CapturedError {
  int code;
  std::vector<wchar_t> description;  // without trailing zeros
};

// The most bytes a request's `then` adds to its answer.
inline std::size_t maxTail(Then then) {
  if (then == Then::Answer) return 0;
  return sizeof(uint8_t) + sizeof(int32_t) + sizeof(uint32_t) + kMaxCapturedUnits * sizeof(wchar_t);
}

// The host: what `then` adds, after the answer; `failed` when the call's int result was not 0.
// `capture` reads the error, or gives none when it cannot.
template <class Capture>
void writeTail(Writer& w, Then then, bool failed, Capture&& capture) {
  if (then == Then::Answer) return;
  std::optional<CapturedError> error;
  if (failed) error = capture();
  w.put<uint8_t>(error.has_value());
  if (!error) return;
  w.put<int32_t>(error->code);
  w.putUnits(std::span<const wchar_t>(error->description));
}

// The calling side: reads what `then` added.
inline std::optional<CapturedError> readTail(Reader& r, Then then) {
  if (then == Then::Answer || r.get<uint8_t>() == 0) return std::nullopt;
  const auto code = r.get<int32_t>();
  return CapturedError{code, r.getUnits<wchar_t>(kMaxCapturedUnits)};
}

// The host: reads one request's arguments (the slot number already read) into what the library
// is to be given; the reader tells whether the request was whole and sound.
template <auto Slot>
auto holdArgs(Reader& r) {
  using Args = ArgsOf<Slot>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    // Braced initialisation reads the arguments in order.
    return std::tuple<typename Arg<std::tuple_element_t<I, Args>>::Held...>{
        Arg<std::tuple_element_t<I, Args>>::hold(r)...};
  }(std::make_index_sequence<std::tuple_size_v<Args>>());
}

// The host: how a call went. sound: the request was read whole (the library was called);
// failed: its int result was not 0.
struct Served {
  bool sound = false;
  bool failed = false;
};

// The host: reads one request's arguments, calls the library and writes the answer. Nothing is
// called for a malformed request.
template <auto Slot>
Served serve(Reader& r, Writer& w, SlotType<Slot> function, libvexo_handle& handle) {
  auto held = holdArgs<Slot>(r);
  if (!r.complete()) return {};
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto first = [&] {
      if constexpr (ShapeOf<Slot>::takesHandleAddress) return &handle;
      else return handle;
    }();
    using R = ReturnOf<Slot>;
    Served served{.sound = true};
    if constexpr (std::is_void_v<R>) {
      function(first, std::get<I>(held).pass()...);
    } else {
      const R result = function(first, std::get<I>(held).pass()...);
      if constexpr (std::is_same_v<R, int>) served.failed = result != 0;
      Result<R>::answer(w, result);
    }
    (std::get<I>(held).answer(w), ...);
    return served;
  }(std::make_index_sequence<std::tuple_size_v<ArgsOf<Slot>>>());
}

}  // namespace vexo10::wire
