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

// The bytes parsing a payload allocates, per byte of the payload. Measured as the peak of the
// bytes allocated while nlohmann::json parses a request, over its length: 2.9 for a callMethod
// sale of 200 positions (its record travels as one JSON text), 5.0 for the same sale sent as
// nested objects. Arrays of bare numbers cost more (26 at the peak); clients do not send them.
inline constexpr uint64_t kParsedBytesPerByte = 5;

// A frame's cost to the budget: its read buffer and its parsed JSON.
constexpr uint64_t FrameCost(uint32_t length) { return uint64_t{length} * (1 + kParsedBytesPerByte); }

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
