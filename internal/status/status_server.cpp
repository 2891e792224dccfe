/*
 * Parses the listener's settings, decides which requests may be answered, and runs a civetweb
 * server that hands each request to one of three page functions. Start launches civetweb and
 * registers handle, which recovers the object from civetweb's user pointer and calls serve. There
 * a request passes the Host check, the method check, the path lookup and the peer check in that
 * order, and the first failure sends its error and ends the request. The object's address, pages
 * and access rules are const and are read by civetweb's threads without a lock. The parsing
 * helpers return views into their argument, so the text behind them must outlive the result.
 */
#include "internal/status/status_server.h"

#include "internal/network/allow_list.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>

namespace status {

namespace {

// civetweb's process-wide set-up, once.
void initLibrary() {
  static std::once_flag once;
  // A second caller arriving during the set-up blocks here until it is done, so no server starts
  // on a half-initialized library.
  std::call_once(once, [] { mg_init_library(0); });
}

// On every answer, civetweb's own errors included: no content sniffing, no script, no framing.
// The page's only styles are its inline <style>.
constexpr const char* kSafetyHeaders =
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'\r\n";

std::string lowerCase(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower is undefined for a negative char, which a
  // byte above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A DNS name as a Host header carries it: letters, digits, '-' and '.', at most 253 of them.
bool isHostName(std::string_view name) {
  // Only length and characters are checked. A colon, slash or space fails, so "till:80" is no host
  // name while "till-2.shop" is.
  return !name.empty() && name.size() <= 253 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.';
  });
}

// inet_pton over a view; false for anything longer than an address can be.
bool parseAddress(int family, std::string_view text, void* out) {
  std::array<char, INET6_ADDRSTRLEN> buffer{};
  // An equal size is refused too: the zero-filled buffer must keep at least one zero after the
  // copy, because inet_pton reads up to it.
  if (text.size() >= buffer.size()) return false;
  std::copy(text.begin(), text.end(), buffer.begin());
  return ::inet_pton(family, buffer.data(), out) == 1;
}

bool isIPv4(std::string_view text) {
  in_addr address{};
  return parseAddress(AF_INET, text, &address);
}

bool isIPv6(std::string_view text) {
  in6_addr address{};
  return parseAddress(AF_INET6, text, &address);
}

bool isPort(std::string_view text) {
  // This checks the shape only, one to five digits; the number is not compared with the port
  // range.
  return !text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A Host header's host ("[::1]:4044" → "::1", bracketed), or nothing when its shape is wrong.
struct HostPart {
  std::string_view host;
  bool bracketed = false;
};

std::optional<HostPart> hostPart(std::string_view header) {
  HostPart part;
  std::string_view rest;
  if (header.starts_with('[')) {
    const auto close = header.find(']');
    // An opening bracket without its closing one is a malformed header, not a name.
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:4044" the bracket closes at 4, so the host is the three characters "::1" and the
    // rest is ":4044".
    part = {header.substr(1, close - 1), true};
    rest = header.substr(close + 1);
  } else {
    // The first colon is taken, so an unbracketed "::1" gives an empty host and the rest "::1",
    // which the port check below refuses.
    const auto colon = header.find(':');
    part = {header.substr(0, colon), false};
    if (colon != std::string_view::npos) rest = header.substr(colon);
  }
  // Whatever follows the host must be nothing or a colon with a port; "till:" and "[::1]x" both
  // give no host.
  if (!rest.empty() && !(rest.front() == ':' && isPort(rest.substr(1)))) return std::nullopt;
  return part;
}

// A listening_ports entry's address: "127.0.0.1:4044" → "127.0.0.1", "[::1]:4044" → "::1";
// empty for a bare port, which listens on every interface.
std::string_view listeningHost(std::string_view entry) {
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    return close == std::string_view::npos ? std::string_view{} : entry.substr(1, close - 1);
  }
  const auto colon = entry.rfind(':');
  return colon == std::string_view::npos ? std::string_view{} : entry.substr(0, colon);
}

// The Host header's value; nullptr without one, and an empty text when there are several.
const char* hostHeader(const mg_request_info& request) {
  const char* found = nullptr;
  for (int i = 0; i < request.num_headers; ++i) {
    if (::strcasecmp(request.http_headers[i].name, "Host") != 0) continue;
    // The empty text is not nullptr, so serve still checks it, and HostAllowed finds neither a
    // literal nor a listed name in it. Repeated Host headers are therefore refused rather than one
    // being picked.
    if (found != nullptr) return "";
    found = request.http_headers[i].value;
  }
  return found;
}

}  // namespace

// "Till, a:80,," gives the name "till" and the rejected entry "a:80"; blank entries are dropped
// silently. Both lists hold copies, so they do not depend on the text afterwards.
HostList HostListFrom(std::string_view text) {
  HostList list;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto entry = trimSpaces(text.substr(0, comma));
    // Without a comma the text becomes empty, which ends the loop after the last entry.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (entry.empty()) continue;
    if (isHostName(entry))
      list.names.push_back(lowerCase(entry));
    else
      list.rejected.emplace_back(entry);
  }
  return list;
}

vexo10::Expected<bool> PagesToAllFrom(std::string_view text) {
  if (text.empty()) return false;
  // The match is exact: "ALL" or "all " is an error.
  if (text == "all") return true;
  return vexo10::fail(fmt::format("OVRA_STATUS_PAGES=\"{}\": empty or \"all\" expected", text));
}

bool HostAllowed(std::string_view host, const std::vector<std::string>& names) {
  const auto part = hostPart(host);
  if (!part) return false;
  if (part->bracketed) return isIPv6(part->host);
  if (isIPv4(part->host)) return true;
  // Only the request's host is lowered here; an entry of names with a capital letter would never
  // match.
  const std::string name = lowerCase(part->host);
  return name == "localhost" || std::find(names.begin(), names.end(), name) != names.end();
}

bool IsLoopback(std::string_view address) {
  // An IPv4 peer of a dual-stack listener shows as ::ffff:a.b.c.d, which network's Ip folds in.
  const auto ip = network::ParseIp(address);
  return ip && network::IsLoopback(*ip);
}

bool ListensOnLoopbackOnly(std::string_view listening) {
  if (listening.empty()) return false;
  while (!listening.empty()) {
    const auto comma = listening.find(',');
    if (!IsLoopback(listeningHost(trimSpaces(listening.substr(0, comma))))) return false;
    listening = comma == std::string_view::npos ? std::string_view{} : listening.substr(comma + 1);
  }
  return true;
}

bool PagesAllowed(std::string_view peer, std::string_view listening, bool pagesToAll) {
  return pagesToAll || ListensOnLoopbackOnly(listening) || IsLoopback(peer);
}

vexo10::Expected<std::unique_ptr<StatusServer>> StatusServer::Start(const std::string& address, Pages pages,
                                                                     Access access) {
  initLibrary();
  // The constructor is private, so std::make_unique cannot reach it. The object lives on the heap
  // and keeps its address when the unique_ptr is returned, which the raw pointers given to
  // civetweb need.
  std::unique_ptr<StatusServer> server(new StatusServer(address, std::move(pages), std::move(access)));
  const std::string threads = std::to_string(kThreads);
  const std::string timeout = std::to_string(kRequestTimeoutMs);
  // civetweb allows every origin by default; empty options send no CORS header at all.
  const char* options[] = {"listening_ports",
                           address.c_str(),
                           "num_threads",
                           threads.c_str(),
                           "request_timeout_ms",
                           timeout.c_str(),
                           "enable_keep_alive",
                           "no",
                           "access_control_allow_origin",
                           "",
                           "access_control_allow_methods",
                           "",
                           "access_control_allow_headers",
                           "",
                           "additional_header",
                           kSafetyHeaders,
                           nullptr};
  mg_callbacks callbacks{};
  // civetweb would print its own errors to standard error; they come back in the error text.
  callbacks.log_message = [](const mg_connection*, const char*) { return 1; };
  mg_init_data init{&callbacks, server.get(), options};
  std::array<char, 256> text{};
  unsigned code = 0;
  mg_error_data error{&code, text.data(), text.size()};
  server->context_ = mg_start2(&init, &error);
  // The text buffer starts zeroed, so an empty first character means civetweb gave no reason.
  // Returning here destroys the server with a null context_, and the destructor then skips
  // mg_stop.
  if (server->context_ == nullptr)
    return vexo10::fail(fmt::format("status listener on {}: {}", address, text[0] != '\0' ? text.data() : "cannot start"));
  // Registration needs the running context, so it follows the start. "/" matches every path below
  // it as well, which is why serve itself answers unknown paths with 404.
  mg_set_request_handler(server->context_, "/", &StatusServer::handle, server.get());
  return server;
}

StatusServer::~StatusServer() {
  // mg_stop waits for civetweb's threads to end, and it runs before the members are destroyed, so
  // no request can still be using pages_ or access_.
  if (context_ != nullptr) mg_stop(context_);
}

int StatusServer::Port() const {
  std::array<mg_server_port, 4> ports{};
  const int count = mg_get_server_ports(context_, static_cast<int>(ports.size()), ports.data());
  // With several listening sockets this is the first one's port; 0 means civetweb reported none.
  return count > 0 ? ports[0].port : 0;
}

int StatusServer::handle(mg_connection* connection, void* self) {
  // The status that serve returns is nonzero on every path, which tells civetweb the request was
  // handled; 0 would pass it on to civetweb's own processing.
  return static_cast<const StatusServer*>(self)->serve(connection);
}

int StatusServer::serve(mg_connection* connection) const {
  const mg_request_info* request = mg_get_request_info(connection);
  // No Host header (HTTP/1.0) is no browser's request.
  if (const char* host = hostHeader(*request); host != nullptr && !HostAllowed(host, access_.hosts)) {
    mg_send_http_error(connection, 421, "%s",
                       "misdirected: this listener answers its IP address or localhost; "
                       "list its other host names in OVRA_STATUS_HOSTS");
    return 421;
  }
  const std::string_view method = request->request_method;
  if (method != "GET" && method != "HEAD") {
    mg_send_http_error(connection, 405, "%s", "read-only: GET and HEAD only");
    return 405;
  }
  // civetweb keeps the query string apart from local_uri, so "/metrics?x=1" still finds its page.
  // A null path becomes empty and ends in the 404.
  const std::string_view path = request->local_uri != nullptr ? request->local_uri : "";
  const Page* page = path == "/" ? &pages_.status : path == "/status.json" ? &pages_.json
                     : path == "/metrics"                                 ? &pages_.metrics
                                                                          : nullptr;
  if (page == nullptr) {
    mg_send_http_error(connection, 404, "%s", "not found: try /, /status.json or /metrics");
    return 404;
  }
  // The pages name cashiers and clients; a Prometheus server elsewhere needs /metrics only.
  if (page != &pages_.metrics && !PagesAllowed(request->remote_addr, address_, access_.pagesToAll)) {
    mg_send_http_error(connection, 403, "%s",
                       "forbidden: this page answers this machine only; "
                       "OVRA_STATUS_PAGES=all shows it to others");
    return 403;
  }
  // The whole body is built first because its size goes into the headers. Up to kThreads requests
  // run at once, so the page functions must bear concurrent calls.
  const std::string body = page->body();
  mg_send_http_ok(connection, page->contentType.c_str(), static_cast<long long>(body.size()));
  // HEAD gets the same headers, with the length a GET would have, and no body.
  if (method == "GET") mg_write(connection, body.data(), body.size());
  return 200;
}

}  // namespace status
