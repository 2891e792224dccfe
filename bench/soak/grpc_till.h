/*
 * Drives one register through a single gRPC client, pos_. start() has to succeed before the other
 * calls can work, as it registers the session and opens the driver; recreate() later replaces that
 * driver within the session. Sales and reports build on the private helpers, which set parameters,
 * run a method and read its outputs.
 */
#pragma once
// The till of a point-of-sale client on the register access port (gRPC vexo.VexoService).

#include <string>

#include "bench/soak/till.h"
#include "internal/vexo_bridge_server/pos_client.h"

namespace soak {

class GrpcTill final : public Till {
 public:
  GrpcTill(int port, std::string serial);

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
  using MethodRpc = grpc::Status (vexo::VexoService::Stub::*)(grpc::ClientContext*, const google::protobuf::Empty&,
                                                              vexo::Result*);
  void expect(const char* kind, const std::string& id);
  Done method(MethodRpc rpc, const char* name);
  Done set(int id, vexo::Type type, const vexo::ParamValue& value);
  Done setText(int id, const std::string& text);
  Done setNumber(int id, uint64_t number);
  Done setDouble(int id, double number);
  Answer<vexo::ParamValue> get(int id, vexo::Type type);
  Done applySettings(const std::string& controls = "");
  Done createAndOpen();
  Done login(const std::string& cashier);
  Done checkMarkingCode(const std::string& code);
  Done registerItem(const Item& item);
  Answer<Fiscal> readFiscal(const Sale& sale);

  vexo_bridge_server::testing::PosClient pos_;
  const std::string serial_;
  // Set by a successful OpenReceipt and cleared on closing or cancelling, so that sell() knows
  // when to cancel.
  bool receiptLeftOpen_ = false;
  // Keeps the register line to one per till, however often the instance is recreated.
  bool registerReported_ = false;
};

}  // namespace soak
