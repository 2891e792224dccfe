/*
 * Keeps a running total of bytes taken under a mutex and hands out move-only reservations that
 * give their share back on destruction.
 */
#include "internal/tcp_bridge/memory_budget.h"

#include <fmt/format.h>

namespace tcp_bridge {

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    if (budget_) budget_->release(bytes_);
    // Clearing the source leaves one owner, so the bytes are given back once. The old share was
    // released just before.
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = other.bytes_;
  }
  return *this;
}

MemoryBudget::Reservation::~Reservation() {
  if (budget_) budget_->release(bytes_);
}

vexo10::Expected<MemoryBudget::Reservation> MemoryBudget::Reserve(uint64_t bytes) {
  std::lock_guard lock(mu_);
  const uint64_t free = total_ - reserved_;
  // Comparing with what is free avoids a sum that could overflow: with 70 of 100 taken, 30 fits
  // and 31 fails.
  if (bytes > free)
    return vexo10::fail(fmt::format("it needs {} bytes of memory, {} of the {} bytes the bridge may hold are free "
                                    "(OVRA_BRIDGE_MEMORY)",
                                    bytes, free, total_));
  reserved_ += bytes;
  return Reservation(this, bytes);
}

uint64_t MemoryBudget::Reserved() {
  std::lock_guard lock(mu_);
  return reserved_;
}

void MemoryBudget::release(uint64_t bytes) {
  std::lock_guard lock(mu_);
  reserved_ -= bytes;
}

}  // namespace tcp_bridge
