#include "internal/vexo_bridge_server/spare_host.h"

#include <utility>

namespace vexo_bridge_server {

SpareHost::SpareHost(vexo10::Hosting base, std::function<std::shared_ptr<void>()> takePlace)
    : base_(std::move(base)), takePlace_(std::move(takePlace)) {}

SpareHost::~SpareHost() { starts_.Close(); }

void SpareHost::Refill(std::vector<std::string> environment) {
  {
    std::lock_guard lock(mu_);
    if (spare_ || starting_) return;
    starting_ = true;
  }
  auto posted = starts_.Post([this, environment = std::move(environment)] {
    std::unique_ptr<vexo10::DriverHost> started;
    if (auto place = takePlace_()) {
      vexo10::Hosting hosting = base_;
      hosting.environment = environment;
      hosting.place = std::move(place);
      if (auto host = vexo10::DriverHost::Start(hosting, "")) started = std::move(*host);
    }
    std::lock_guard lock(mu_);
    starting_ = false;
    spare_ = std::move(started);
    environment_ = environment;
    started_.notify_all();
  });
  if (!posted) {
    std::lock_guard lock(mu_);
    starting_ = false;
    started_.notify_all();
  }
}

std::unique_ptr<vexo10::DriverHost> SpareHost::Take(const std::vector<std::string>& environment) {
  std::unique_ptr<vexo10::DriverHost> spare;
  bool sameEnvironment = false;
  {
    std::lock_guard lock(mu_);
    spare = std::move(spare_);
    sameEnvironment = environment_ == environment;
  }
  // Stopped here, off the lock: a stop may wait for the host to exit. One of an environment that
  // has changed since, or one that died waiting, gives its place back.
  if (spare && (!sameEnvironment || spare->Ended())) spare.reset();
  return spare;
}

bool SpareHost::Release() {
  std::unique_ptr<vexo10::DriverHost> spare;
  {
    // One on its way holds a place already: it is let go as soon as it is there.
    std::unique_lock lock(mu_);
    started_.wait(lock, [this] { return !starting_; });
    spare = std::move(spare_);
  }
  return spare != nullptr;  // stopped and reaped here, its place let go
}

}  // namespace vexo_bridge_server
