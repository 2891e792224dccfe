// The driver-method RPCs: one generic handler, and the follow-up steps of the few operations
// that update the session or raise terminal events.
#include <array>
#include <vector>

#include "internal/vexo_bridge_server/server_impl.h"

namespace vexo_bridge_server {

using vexo_manager::ClientVexo;

namespace {

using FollowUp = vexo10::Status (*)(ClientVexo&);

// The shift-closing event goes out only when the client's last parameter write chose the
// shift-closing report.
vexo10::Status sendCloseShiftIfChosen(ClientVexo& client) {
  return client.CloseShiftFlag ? client.SendCloseShiftData() : vexo10::Status{};
}

template <vexo10::Status (ClientVexo::*member)()>
vexo10::Status step(ClientVexo& client) {
  return (client.*member)();
}

// Remembered for the terminal's calls, which do not ask a busy driver.
vexo10::Status noteClosed(ClientVexo& client) {
  client.NoteConnected(false);
  return {};
}

constexpr std::array<FollowUp, 0> kNoFollowUp{};
constexpr std::array<FollowUp, 1> kAfterOpen{&step<&ClientVexo::InitEcrInfo>};
constexpr std::array<FollowUp, 1> kAfterClose{&noteClosed};
constexpr std::array<FollowUp, 2> kAfterOpenShift{&step<&ClientVexo::SendCashierRegistration>,
                                                  &step<&ClientVexo::SendOpenShiftData>};
constexpr std::array<FollowUp, 2> kAfterCloseReceipt{&step<&ClientVexo::SendCashierRegistration>,
                                                     &step<&ClientVexo::SendReceiptImcData>};
constexpr std::array<FollowUp, 1> kAfterReport{&sendCloseShiftIfChosen};
constexpr std::array<FollowUp, 1> kAfterOperatorLogin{&step<&ClientVexo::SendCashierRegistration>};
constexpr std::array<FollowUp, 1> kAfterBeginMarkingCodeValidation{&step<&ClientVexo::SendImcLocalData>};
constexpr std::array<FollowUp, 1> kAfterGetMarkingCodeValidationStatus{&step<&ClientVexo::SendImcOnlineData>};

}  // namespace

// Runs the driver method; after a success, every follow-up step in order, collecting their
// errors. The answer converts the method's error, or else the collected one.
template <class FollowUps>
grpc::Status VexoBridgeServer::driverMethod(grpc::ServerContext* context, std::string_view rpc, const Empty& request,
                                            vexo::Result* response, vexo10::Status (vexo10::IVexo::*method)(),
                                            const FollowUps& followUps) {
  return withVexo(context, rpc, request, response, [&](ClientVexo& client, vexo10::IVexo& vexo) {
    vexo10::Status outcome = (vexo.*method)();
    if (outcome) {
      std::vector<vexo10::Err> failures;
      for (FollowUp followUp : followUps)
        if (auto st = followUp(client); !st) failures.push_back(st.error());
      if (!failures.empty()) outcome = std::unexpected(vexo_manager::JoinErrors(failures));
    }
    response->set_result(static_cast<int32_t>(client.ToVexoError(outcome).ErrorCode));
    return grpc::Status::OK;
  });
}

#define VEXO_RPC(rpc, method, followUps)                                                                     \
  grpc::Status VexoBridgeServer::rpc(grpc::ServerContext* c, const Empty* q, vexo::Result* r) {             \
    return driverMethod(c, #rpc, *q, r, &vexo10::IVexo::method, followUps);                                  \
  }
#define VEXO_RPC_RENAMED(rpc, method, followUps)                                                             \
  grpc::Status VexoBridgeServer::rpc##Rpc(grpc::ServerContext* c, const Empty* q, vexo::Result* r) {        \
    return driverMethod(c, #rpc, *q, r, &vexo10::IVexo::method, followUps);                                  \
  }
#include "internal/vexo_bridge_server/driver_rpcs.def"

}  // namespace vexo_bridge_server
