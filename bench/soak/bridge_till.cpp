// The bridge till. The bridge gives each connection a session of its own at the register access
// port; "callMethod" carries the driver's JSON method records, and libvexo_process_json carries
// the JSON tasks (emulator/README.md). Which events a task raises follows the service's own
// rules for JSON calls: a sale tells the cashier and its marked goods, a shift opening the
// cashier and the shift, the two marking-code checks their results.
#include "bench/soak/bridge_till.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/child_process.h"

namespace soak {

namespace {

// The array holds five bytes with its terminating zero, so the code that sends or compares the
// marker passes a length of 4 instead of using sizeof.
constexpr const char kMagic[] = "@CC@";
constexpr int kJsonTaskParam = 65645;
constexpr int kAnswerSeconds = 90;  // longer than any call the service lets run


// A method record of libvexo_process_json with the task in its parameter.
std::string processJson(const Json& task) {
  // The task travels as text inside the record's JSON, so it is dumped first and the whole record
  // dumped again. The extra pair of braces makes "params" an array with one object in it.
  return Json{{"methodName", "libvexo_process_json"},
              {"params", {{{"id", kJsonTaskParam}, {"type", 1}, {"value", task.dump()}}}}}
      .dump();
}

// Code -1 marks a failure of the connection or of the answer's form. The callers announce an error
// event only for codes above zero, so a refusal made here raises no such expectation.
Refusal broken(const std::string& what) { return {-1, what}; }

}  // namespace

// Only stores the values; the connection is made in start().
BridgeTill::BridgeTill(int port, std::string serial) : port_(port), serial_(std::move(serial)) {}

// The descriptor is -1 before start() and again after vanish(), which has closed the socket
// itself.
BridgeTill::~BridgeTill() {
  if (fd_ >= 0) ::close(fd_);
}

void BridgeTill::expect(const char* kind, const std::string& id) {
  emit({{"k", report::kExpect}, {"ev", kind}, {"id", id}});
}

// Sends one frame and does not wait for an answer. On false, errno holds the reason that callers
// put into their refusal.
bool BridgeTill::send(const Json& request) {
  const std::string payload = request.dump();
  // The length counts the payload alone, without marker or length field: a payload of 300 bytes is
  // announced as the bytes 00 00 01 2C.
  const uint32_t length = htonl(static_cast<uint32_t>(payload.size()));
  std::string frame(kMagic, 4);
  frame.append(reinterpret_cast<const char*>(&length), 4);
  frame += payload;
  for (size_t done = 0; done < frame.size();) {
    // send may take only part of the frame, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return, where SIGPIPE would by default end the process.
    const ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

Answer<Json> BridgeTill::readAnswer() {
  auto readAll = [&](char* buffer, size_t size) {
    for (size_t done = 0; done < size;) {
      // recv may return fewer bytes than asked for. Zero means the peer closed the connection and
      // a negative value an error or timeout; both end the read.
      const ssize_t n = ::recv(fd_, buffer + done, size - done, 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  for (;;) {
    char header[8];
    if (!readAll(header, sizeof header)) return std::unexpected(broken(fmt::format("no answer: {}", std::strerror(errno))));
    if (std::memcmp(header, kMagic, 4) != 0) return std::unexpected(broken("an answer without the frame marker"));
    uint32_t length;
    std::memcpy(&length, header + 4, 4);
    std::string payload(ntohl(length), '\0');
    if (!readAll(payload.data(), payload.size())) return std::unexpected(broken("a cut answer"));
    // With exceptions switched off, malformed text gives a discarded value, which the next line
    // turns into a refusal.
    auto answer = Json::parse(payload, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) return std::unexpected(broken("an answer that is not a JSON object"));
    if (answer == Json{{"task", "ping"}}) continue;  // the bridge's sign of life during a long call
    return answer;
  }
}

// Takes the request by value because it adds the uuid to it. Requests run strictly one at a time:
// the next answer that is not a ping must belong to this one.
Answer<Json> BridgeTill::ask(Json request) {
  const int64_t uuid = nextUuid_++;
  request["uuid"] = uuid;
  if (!send(request)) return std::unexpected(broken(fmt::format("send: {}", std::strerror(errno))));
  auto answer = readAnswer();
  if (!answer) return answer;
  // Numbers start at 1, so an answer without a uuid, read as -1, cannot match. The next check
  // likewise takes a missing "error" as -1, a failure.
  if (answer->value("uuid", int64_t{-1}) != uuid) return std::unexpected(broken("answer to another request: " + answer->dump()));
  if (const int error = answer->value("error", -1); error != 0)
    return std::unexpected(Refusal{error, "the bridge answered " + answer->dump()});
  return answer;
}

// Failure is checked at two levels: ask() handles the bridge's own error, and this method the
// driver's result nested in "json". So {"error":0,"json":{"result":{"error":5}}} passes ask() and
// becomes a refusal with code 5 here.
Answer<Json> BridgeTill::callMethod(const std::string& text) {
  auto answer = ask({{"task", "callMethod"}, {"json", text}});
  if (!answer) return answer;
  Json driver = (*answer)["json"];
  // A failed call answers {"result":{"error":N,"description":...}}; a task with an answer of its
  // own answers that.
  if (driver.is_object() && driver.contains("result") && driver["result"].is_object()) {
    const int code = driver["result"].value("error", -1);
    if (code != 0) return std::unexpected(Refusal{code, driver["result"].value("description", "")});
  }
  return driver;
}

Answer<Json> BridgeTill::runTask(const Json& task) {
  auto answer = callMethod(processJson(task));
  if (!answer && answer.error().code > 0) expect(event::kError, std::to_string(answer.error().code));
  return answer;
}

// The controls are raw JSON text placed after the serial number, so they must be empty or begin
// with a comma. Serial 123 with ,"Connect":false gives
// {"Emulator":{"SerialNumber":"123","Connect":false}}.
Done BridgeTill::applySettings(const std::string& controls) {
  const std::string settings = fmt::format(R"({{"Emulator":{{"SerialNumber":"{}"{}}}}})", serial_, controls);
  auto answer = callMethod(Json{{"methodName", "libvexo_set_settings"}, {"settings", settings}}.dump());
  if (!answer) {
    if (answer.error().code > 0) expect(event::kError, std::to_string(answer.error().code));
    return std::unexpected(answer.error());
  }
  return {};
}

// The order matters: ask() needs the socket, and the settings name the register before
// libvexo_open is called. The session is reported once the bridge accepts it, the register only
// after it is open.
Done BridgeTill::start() {
  fd_ = testing_support::ConnectLoopback(port_);
  if (fd_ < 0) return std::unexpected(broken("cannot reach the bridge"));
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The limit applies to each recv, not to the whole answer, so a ping that arrives during a long
  // call starts the wait afresh.
  const timeval wait{kAnswerSeconds, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (auto connected = ask({{"task", "connect"}, {"instanceName", serial_}, {"uemFile", ""}}); !connected)
    return std::unexpected(connected.error());
  emit({{"k", report::kSession}});
  if (auto st = applySettings(); !st) return st;
  if (auto st = reopen(); !st) return st;
  emit({{"k", report::kRegister}, {"serial", serial_}});
  return {};
}

Done BridgeTill::openShift(const std::string& cashier) {
  auto answer = runTask({{"type", "openShift"}, {"operator", {{"name", cashier}}}});
  if (!answer) return std::unexpected(answer.error());
  expect(event::kCashier, cashier);
  expect(event::kShiftOpened, "");
  return {};
}

// Marked items pass their code checks before the receipt is reported open, so a failed check
// returns without a receipt having been started.
Answer<Fiscal> BridgeTill::sell(const Sale& sale) {
  Json items = Json::array();
  for (const auto& item : sale.items) {
    if (!item.markingCode.empty()) {
      if (auto begun = runTask({{"type", "beginMarkingCodeValidation"}, {"params", {{"imc", item.markingCode}}}}); !begun)
        return std::unexpected(begun.error());
      expect(event::kImcLocal, item.markingCode);
      if (auto status = runTask({{"type", "getMarkingCodeValidationStatus"}}); !status) return std::unexpected(status.error());
      // Expected only after the status request has succeeded; if that fails, just the local result
      // has been announced.
      expect(event::kImcOnline, item.markingCode);
      if (auto accepted = runTask({{"type", "acceptMarkingCode"}}); !accepted) return std::unexpected(accepted.error());
    }
    // The sale keeps kopecks, while the task takes roubles; the answer's sums are turned back into
    // kopecks below, where the cashier compares them exactly.
    Json position = {{"type", "position"}, {"name", item.name}, {"price", rubles(item.price)}, {"quantity", item.quantity}};
    if (!item.markingCode.empty()) position["imcParams"] = {{"imc", item.markingCode}};
    items.push_back(position);
  }
  emit({{"k", report::kReceiptOpen}});
  const Json task = {{"type", "sell"},
                     {"operator", {{"name", sale.cashier}}},
                     {"items", items},
                     {"payments", {{{"type", "cash"}, {"sum", rubles(sale.cash)}}}}};
  auto answer = runTask(task);
  if (!answer) return std::unexpected(answer.error());
  expect(event::kCashier, sale.cashier);
  // A receipt event is expected only for marked goods, with their codes joined by commas as its
  // id; a sale without codes announces the cashier alone.
  if (const auto codes = sale.markingCodes(); !codes.empty()) expect(event::kReceipt, fmt::format("{}", fmt::join(codes, ",")));
  // The object is const, and indexing a const JSON object with a missing key is undefined, so the
  // fields are checked before they are read.
  const Json fiscal = answer->value("fiscalParams", Json::object());
  if (!fiscal.contains("fiscalDocumentNumber") || !fiscal.contains("receiptNumber") || !fiscal.contains("total") ||
      !fiscal.contains("change"))
    return std::unexpected(broken("a sale answered without its fiscal data: " + answer->dump()));
  return Fiscal{fiscal["fiscalDocumentNumber"].get<int64_t>(), fiscal["receiptNumber"].get<int64_t>(),
                kopecks(fiscal["total"].get<double>()), kopecks(fiscal["change"].get<double>())};
}

Done BridgeTill::xReport() {
  auto answer = runTask({{"type", "reportX"}});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Answer<int64_t> BridgeTill::lastDocument() {
  // This bypasses runTask(), as it is a plain method and no JSON task, so it has to announce the
  // error event itself.
  auto answer = callMethod(R"({"methodName":"libvexo_fn_query_data"})");
  if (!answer) {
    if (answer.error().code > 0) expect(event::kError, std::to_string(answer.error().code));
    return std::unexpected(answer.error());
  }
  for (const auto& param : answer->value("params", Json::array()))
    if (param.value("id", 0) == kDocumentNumber) return std::stoll(param.value("value", "0"));
  return std::unexpected(broken("libvexo_fn_query_data answered without the document number: " + answer->dump()));
}

// Reachable means settings without a "Connect" member. The driver is not opened again here; the
// cashier's comeBack() calls reopen() afterwards, repeatedly if need be.
Done BridgeTill::setReachable(bool reachable) { return applySettings(reachable ? "" : R"(,"Connect":false)"); }

Done BridgeTill::reopen() {
  auto answer = callMethod(R"({"methodName":"libvexo_open"})");
  if (!answer) {
    if (answer.error().code > 0) expect(event::kError, std::to_string(answer.error().code));
    return std::unexpected(answer.error());
  }
  return {};
}

// A sale task cancels its own receipt when it fails, so none is ever left open by a bridge till.
Done BridgeTill::cancelReceipt() { return {}; }

// The cashier queues keyed sales of its own accord only for the Grpc front end, so ordinary
// selling does not come here.
Answer<KeyedOutcome> BridgeTill::keyedSale(const Sale&, const std::string&, const std::string&) {
  return std::unexpected(Refusal{-1, "the soak makes keyed sales at the register access port only"});
}

Done BridgeTill::recreate() { return std::unexpected(Refusal{-1, "the bridge's driver is not crashed by the soak"}); }

// A "crash" command given to this till therefore yields a failed fault line and ends the cashier
// with exit code 1.
Done BridgeTill::crashDriver() { return std::unexpected(Refusal{-1, "the bridge's driver is not crashed by the soak"}); }

// A socket in repair mode closes without sending anything, FIN or RST: to the service the
// client's machine has gone, as when it loses power (needs CAP_NET_ADMIN).
Done BridgeTill::vanish(const Sale& sale) {
  // Built without sell(), which would wait for the answer. Marking codes are left out, since no
  // code checks precede this sale.
  Json task = {{"type", "sell"}, {"operator", {{"name", sale.cashier}}}, {"items", Json::array()}};
  for (const auto& item : sale.items)
    task["items"].push_back({{"type", "position"}, {"name", item.name}, {"price", rubles(item.price)}, {"quantity", item.quantity}});
  task["payments"] = {{{"type", "cash"}, {"sum", rubles(sale.cash)}}};
  // The sale goes out, and the connection is gone before its answer comes.
  if (!send({{"task", "callMethod"}, {"json", processJson(task)}, {"uuid", nextUuid_++}}))
    return std::unexpected(broken(fmt::format("send: {}", std::strerror(errno))));
  const int on = 1;
  // Repair mode must be on before the close. If it is refused, the descriptor stays set and the
  // destructor closes it in the ordinary way.
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0)
    return std::unexpected(broken(fmt::format("TCP_REPAIR refused ({}): the connection was closed instead", std::strerror(errno))));
  ::close(fd_);
  // Keeps the destructor from closing the same number again, which might by then belong to another
  // file.
  fd_ = -1;
  return {};
}

}  // namespace soak
