// The encryption relay: the terminal's bytes go to the bound register's driver as parameters,
// the driver forms its request, and the bytes it leaves behind go back. No cryptography here.
#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "internal/lorq_bridge_server/lorq_bridge_server.h"
#include "internal/lorq_bridge_server/server_impl.h"
#include "internal/vexo_manager/base64.h"

namespace lorq_bridge_server {

namespace {

constexpr int kResultParam = 66336;
constexpr int kEncryptParam = 66337;
constexpr int kDecryptParam = 66338;
constexpr int kProtocolParam = 66339;
constexpr int kExtraParam = 66340;

constexpr int64_t kMutedCode = 410;
constexpr std::string_view kMutedText = "Неверное состояние проверки КМ, работа с ФН заблокирована";

grpc::Status invalid(const char* text) { return {grpc::StatusCode::INVALID_ARGUMENT, text}; }

void setError(dkkt_tspiot::EncryptedData* response, const vexo10::Error& record) {
  response->Clear();
  response->mutable_error()->set_code(static_cast<uint32_t>(record.ErrorCode));
  response->mutable_error()->set_message(record.ErrorDescription);
}

// Bytes go to the driver as a byte array; no bytes as the empty text.
vexo10::Status setBytes(vexo10::IVexo& vexo, int param, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return vexo.SetParam(param, std::string());
  return vexo.SetParam(param, bytes);
}

}  // namespace

grpc::Status LorqBridgeServer::encrypt(grpc::ServerContext* context, const dkkt_tspiot::EncryptedData& request,
                                       dkkt_tspiot::EncryptedData* response) {
  return CryptoData(context, request, response, "encrypt");
}

grpc::Status LorqBridgeServer::decrypt(grpc::ServerContext* context, const dkkt_tspiot::EncryptedData& request,
                                       dkkt_tspiot::EncryptedData* response) {
  return CryptoData(context, request, response, "decrypt");
}

grpc::Status LorqBridgeServer::CryptoData(grpc::ServerContext* context, const dkkt_tspiot::EncryptedData& request,
                                          dkkt_tspiot::EncryptedData* response, std::string_view mode) {
  auto client = clients_.GetClientVexo(context->peer());
  if (!client) return kClientNotFound;
  printLine(fmt::format("    {} lock\n", mode));
  // Encryption requests of one register are serialised with each other and with the
  // point-of-sale client's driver operations.
  std::unique_lock<concurrency::SessionMutex> lock;
  if (auto locked = lockFor(*context, *client, lock); !locked.ok()) return locked;
  if (!client->IsVexoCreated() || !client->IsVexoConnected()) {
    // The old session is of no further use: its lock is let go before the new one is taken,
    // so no thread ever holds two sessions' locks.
    lock.unlock();
    auto moved = reconnectMigration(*context, client);
    if (!moved.status.ok()) return moved.status;
    client = moved.client;
    if (auto locked = lockFor(*context, *client, lock); !locked.ok()) return locked;
  }
  auto vexo = client->Vexo();
  if (!vexo || !client->IsVexoConnected()) return kVexoNotConnected;

  if (!client->IsCryptoTasksAvailable) {
    setError(response, {kMutedCode, std::string(kMutedText)});
    return grpc::Status::OK;
  }
  if (request.Value_case() != dkkt_tspiot::EncryptedData::kData) return invalid("Field Data is expected");
  auto data = vexo_manager::Base64Decode(request.data());
  printLine(fmt::format("DataIn : {}\n", request.data()));
  if (!data) return invalid("Base64 error in field Data");
  if (request.has_extra_data() && !request.extra_data().empty()) {
    auto extra = vexo_manager::Base64Decode(request.extra_data());
    printLine(fmt::format("DataExtra : {}\n", request.extra_data()));
    if (!extra) return invalid("Base64 error in field ExtraData");
    if (auto set = setBytes(*vexo, kExtraParam, *extra); !set) {
      setError(response, client->ToVexoError(set));
      return grpc::Status::OK;
    }
  }

  const int dataParam = mode == "encrypt" ? kEncryptParam : kDecryptParam;
  auto formed = vexo->SetParam(kProtocolParam, static_cast<int>(request.protocol_type()));
  if (formed) formed = setBytes(*vexo, dataParam, *data);
  if (formed) formed = vexo->FormLorqRequest();
  if (!formed) {
    setError(response, client->ToVexoError(formed));
    return grpc::Status::OK;
  }

  const auto out = vexo_manager::Base64Encode(vexo->GetParamByteArray(kResultParam));
  printLine(fmt::format("DataOut: {}\n", out));
  response->set_data(out);
  if (vexo->IsParamAvailable(kExtraParam))
    response->set_extra_data(vexo_manager::Base64Encode(vexo->GetParamByteArray(kExtraParam)));
  printLine(fmt::format("    {} unlock\n", mode));
  response->set_protocol_type(request.protocol_type());
  return grpc::Status::OK;
}

}  // namespace lorq_bridge_server
