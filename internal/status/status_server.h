#pragma once
// The operator's HTTP listener: the status page at "/", the same data at "/status.json" and the
// Prometheus figures at "/metrics". Read-only: GET and HEAD only. Served by civetweb on a
// fixed, small number of threads, so a crowd of browsers or scrapers waits in the listen queue
// instead of growing the service.

#include <civetweb.h>

#include <functional>
#include <memory>
#include <string>

#include "pkg/vexo/error.h"

namespace status {

// A page's body and its content type, made at each request.
struct Page {
  std::string contentType;
  std::function<std::string()> body;
};

struct Pages {
  Page status;     // "/"
  Page json;       // "/status.json"
  Page metrics;    // "/metrics"
};

class StatusServer {
 public:
  // Threads that answer requests; more requests wait for one.
  static constexpr int kThreads = 2;

  // Listens on `address` ("127.0.0.1:4044", "0.0.0.0:4044", "[::1]:4044"); the error, with the
  // system's reason, when it cannot.
  static vexo10::Expected<std::unique_ptr<StatusServer>> Start(const std::string& address, Pages pages);
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  int Port() const;

 private:
  explicit StatusServer(Pages pages) : pages_(std::move(pages)) {}
  static int handle(mg_connection* connection, void* self);

  const Pages pages_;
  mg_context* context_ = nullptr;
};

}  // namespace status
