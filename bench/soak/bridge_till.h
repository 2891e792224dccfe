#pragma once
// The till of a client of the TCP bridge: framed JSON over a plain socket ("@CC@", a 32-bit
// big-endian length, a JSON object), the register driven by JSON tasks through "callMethod".

#include <string>

#include "bench/soak/till.h"
#include "bench/soak/wire.h"

namespace soak {

class BridgeTill final : public Till {
 public:
  BridgeTill(int port, std::string serial);
  ~BridgeTill() override;
  BridgeTill(const BridgeTill&) = delete;
  BridgeTill& operator=(const BridgeTill&) = delete;

  Done start() override;
  Done openShift(const std::string& cashier) override;
  Answer<Fiscal> sell(const Sale& sale) override;
  Done xReport() override;
  Done cancelReceipt() override;
  Answer<KeyedOutcome> keyedSale(const Sale& sale, const std::string& key, const std::string& crash) override;
  Done recreate() override;
  Answer<int64_t> lastDocument() override;
  Done setReachable(bool reachable) override;
  Done reopen() override;
  Done crashDriver() override;
  Done vanish(const Sale& sale) override;

 private:
  void expect(const char* kind, const std::string& id);
  bool send(const Json& request);
  Answer<Json> readAnswer();
  // One request and its answer (the bridge's keep-alive pings skipped).
  Answer<Json> ask(Json request);
  // A "callMethod" with this JSON text: the driver's answer, or the register's refusal.
  Answer<Json> callMethod(const std::string& text);
  // A JSON task run through libvexo_process_json; an error code of the register is reported
  // as the terminal's error event.
  Answer<Json> runTask(const Json& task);
  Done applySettings(const std::string& controls = "");

  const int port_;
  const std::string serial_;
  int fd_ = -1;
  int64_t nextUuid_ = 1;
};

}  // namespace soak
