#pragma once
// The operator's HTTP listener: the status page at "/", the same data at "/status.json" and the
// Prometheus figures at "/metrics". Read-only: GET and HEAD only. Served by civetweb on a
// fixed, small number of threads, so a crowd of browsers or scrapers waits in the listen queue
// instead of growing the service.
//
// A browser on the till is its likeliest client, and any web page it shows may send requests
// here: a Host header that is not this listener's (DNS rebinding) is refused, no answer allows
// other origins to read it, and the pages with cashiers' names answer this machine only unless
// the operator says otherwise.

#include <civetweb.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Who may read the listener.
struct Access {
  // Host names a request may be addressed to besides IP literals and "localhost", lower case
  // (OVRA_STATUS_HOSTS).
  std::vector<std::string> hosts;
  // "/" and "/status.json" answer peers on other machines too (OVRA_STATUS_PAGES=all).
  bool pagesToAll = false;
};

// OVRA_STATUS_HOSTS's text, a comma-separated list of names: the names, lower case, and the
// entries that are no host name (with a port, a path, a space inside), left out.
struct HostList {
  std::vector<std::string> names;
  std::vector<std::string> rejected;
};
HostList HostListFrom(std::string_view text);

// OVRA_STATUS_PAGES's text: "" (the pages answer this machine only) or "all"; another value is
// an error.
vexo10::Expected<bool> PagesToAllFrom(std::string_view text);

// Whether a request with this Host header may be answered: an IPv4 or bracketed IPv6 literal,
// "localhost" or one of `names`, each with or without a port.
bool HostAllowed(std::string_view host, const std::vector<std::string>& names);

// Whether `address` ("127.0.0.1", "::1", "::ffff:127.0.0.1") is on the loopback network.
bool IsLoopback(std::string_view address);

// Whether a listener on `listening` (civetweb's "listening_ports": "127.0.0.1:4044",
// "[::1]:4044", "0.0.0.0:4044", "4044", or several joined by commas) is reached from this
// machine only.
bool ListensOnLoopbackOnly(std::string_view listening);

// Whether "/" and "/status.json" may be shown to `peer` of a listener on `listening`.
bool PagesAllowed(std::string_view peer, std::string_view listening, bool pagesToAll);

class StatusServer {
 public:
  // Threads that answer requests; more requests wait for one. Clients that hold some with
  // half-sent requests until the request timeout still leave room for a scrape.
  static constexpr int kThreads = 4;
  // How long a request may take to arrive, so a client that sends half of one frees its thread.
  static constexpr int kRequestTimeoutMs = 2000;

  // Listens on `address` ("127.0.0.1:4044", "0.0.0.0:4044", "[::1]:4044"); the error, with the
  // system's reason, when it cannot.
  static vexo10::Expected<std::unique_ptr<StatusServer>> Start(const std::string& address, Pages pages,
                                                               Access access = {});
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  int Port() const;

 private:
  StatusServer(std::string address, Pages pages, Access access)
      : address_(std::move(address)), pages_(std::move(pages)), access_(std::move(access)) {}
  static int handle(mg_connection* connection, void* self);
  int serve(mg_connection* connection) const;

  const std::string address_;
  const Pages pages_;
  const Access access_;
  mg_context* context_ = nullptr;
};

}  // namespace status
