#pragma once
// Tells systemd how the service is doing (a unit of Type=notify): READY=1 once every front end
// listens, STOPPING=1 when a stop begins. Started without NOTIFY_SOCKET (by hand, or by a
// service manager that does not listen) it sends nothing. Thread-safe.

#include <atomic>

class Readiness {
 public:
  explicit Readiness(int frontEnds) : waiting_(frontEnds) {}

  // One front end listens; the last of them sends READY=1.
  void FrontEndListening();
  // A stop begins: STOPPING=1.
  void Stopping();

 private:
  std::atomic<int> waiting_;
};
