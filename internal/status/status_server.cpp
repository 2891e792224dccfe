#include "internal/status/status_server.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <mutex>

namespace status {

namespace {

// civetweb's process-wide set-up, once.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mg_init_library(0); });
}

}  // namespace

vexo10::Expected<std::unique_ptr<StatusServer>> StatusServer::Start(const std::string& address, Pages pages) {
  initLibrary();
  std::unique_ptr<StatusServer> server(new StatusServer(std::move(pages)));
  const std::string threads = std::to_string(kThreads);
  const char* options[] = {"listening_ports",    address.c_str(), "num_threads", threads.c_str(),
                           "request_timeout_ms", "10000",         "enable_keep_alive", "no",
                           nullptr};
  mg_callbacks callbacks{};
  // civetweb would print its own errors to standard error; they come back in the error text.
  callbacks.log_message = [](const mg_connection*, const char*) { return 1; };
  mg_init_data init{&callbacks, server.get(), options};
  std::array<char, 256> text{};
  unsigned code = 0;
  mg_error_data error{&code, text.data(), text.size()};
  server->context_ = mg_start2(&init, &error);
  if (server->context_ == nullptr)
    return vexo10::fail(fmt::format("status listener on {}: {}", address, text[0] != '\0' ? text.data() : "cannot start"));
  mg_set_request_handler(server->context_, "/", &StatusServer::handle, server.get());
  return server;
}

StatusServer::~StatusServer() {
  if (context_ != nullptr) mg_stop(context_);
}

int StatusServer::Port() const {
  std::array<mg_server_port, 4> ports{};
  const int count = mg_get_server_ports(context_, static_cast<int>(ports.size()), ports.data());
  return count > 0 ? ports[0].port : 0;
}

int StatusServer::handle(mg_connection* connection, void* self) {
  const auto& pages = static_cast<StatusServer*>(self)->pages_;
  const mg_request_info* request = mg_get_request_info(connection);
  const std::string_view method = request->request_method;
  if (method != "GET" && method != "HEAD") {
    mg_send_http_error(connection, 405, "%s", "read-only: GET and HEAD only");
    return 405;
  }
  const std::string_view path = request->local_uri != nullptr ? request->local_uri : "";
  const Page* page = path == "/" ? &pages.status : path == "/status.json" ? &pages.json
                     : path == "/metrics"                                 ? &pages.metrics
                                                                          : nullptr;
  if (page == nullptr) {
    mg_send_http_error(connection, 404, "%s", "not found: try /, /status.json or /metrics");
    return 404;
  }
  const std::string body = page->body();
  mg_send_http_ok(connection, page->contentType.c_str(), static_cast<long long>(body.size()));
  if (method == "GET") mg_write(connection, body.data(), body.size());
  return 200;
}

}  // namespace status
