#pragma once
// The memory the bridge's connections may hold at once for the frames they read and parse. A
// connection reserves a frame's cost as soon as its header announces the length, before any
// byte of the payload is allocated, and gives it back once the frame's answer is written.

#include <cstdint>
#include <mutex>
#include <utility>

#include "pkg/vexo/error.h"

namespace tcp_bridge {

inline constexpr uint64_t kDefaultBridgeMemory = 256u << 20;  // bytes

// What reading a payload's JSON may take, per byte and for a frame's few keys whatever its
// length. A request's JSON is mostly one long text: read, it takes 4 to 5 times its length at
// the peak (the lexer's two buffers and the copy), but up to 9 times when it turns out invalid
// (the error quotes it), so 10 per byte lets every frame of texts be read. A payload whose
// ParseCost is larger is refused unread: `[{},{},...]` would take some 40 times its length
// (bench/bridge_json_cost_bench).
inline constexpr uint64_t kParsedBytesPerByte = 10;
inline constexpr uint64_t kParsedBytesPerFrame = 4096;
constexpr uint64_t ParseAllowance(uint32_t length) {
  return kParsedBytesPerFrame + uint64_t{length} * kParsedBytesPerByte;
}

// A frame's cost to the budget: its read buffer and the reading of its JSON.
constexpr uint64_t FrameCost(uint32_t length) { return uint64_t{length} + ParseAllowance(length); }

// Thread-safe. Must outlive its reservations.
class MemoryBudget {
 public:
  // Bytes taken from the budget until destroyed (or moved from).
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation();

   private:
    friend class MemoryBudget;
    Reservation(MemoryBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_;
    uint64_t bytes_;
  };

  explicit MemoryBudget(uint64_t total) : total_(total) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // `bytes` taken, or why they do not fit in what is free now.
  vexo10::Expected<Reservation> Reserve(uint64_t bytes);
  uint64_t Reserved();
  uint64_t Total() const { return total_; }

 private:
  void release(uint64_t bytes);

  const uint64_t total_;
  std::mutex mu_;
  uint64_t reserved_ = 0;  // guarded by mu_
};

}  // namespace tcp_bridge
