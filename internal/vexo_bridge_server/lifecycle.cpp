// Instance lifecycle, settings and parameter RPCs.
#include <algorithm>
#include <charconv>
#include <iterator>
#include <fmt/format.h>
#include <optional>

#include "internal/network/allow_list.h"
#include "internal/vexo_bridge_server/server_impl.h"

namespace vexo_bridge_server {

using vexo_manager::ClientVexo;
using vexo10::IVexo;

namespace {

// Marks the shift-closing report: the report type parameter written with the number 0.
constexpr int kReportTypeParam = 65546;
constexpr int kOperatorNameParam = 65570;  // the cashier's name, for the status page

// Refuses at the gRPC level, so the client sees a failed call and no response. Driver failures
// mostly travel the other way, as a code inside an OK response through setResult.
grpc::Status invalid(const char* text) { return {grpc::StatusCode::INVALID_ARGUMENT, text}; }

// Callers pass a record made by client.ToVexoError, for success as well as failure, so the field
// is written either way. The description stays behind; a client that wants the text asks for it
// with Error.
void setResult(vexo::Result* result, const vexo10::Error& record) {
  result->set_result(static_cast<int32_t>(record.ErrorCode));
}

// The instance identifier of a session filed under "host:port" is the port, which also becomes
// the session's socket number (0 when it is no number); any other address gives "_grpc".
struct InstanceId {
  std::string id;
  // Empty means that the address named no port, and Create then leaves the client's UserSocket as
  // it was. That differs from 0, which does overwrite it.
  std::optional<int64_t> socket;
};

InstanceId instanceIdOf(const std::string& address) {
  if (std::count(address.begin(), address.end(), ':') != 1) return {"_grpc", std::nullopt};
  const auto port = address.substr(address.find(':') + 1);
  int64_t socket = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), socket);
  // from_chars stops at the first character that is no digit and still reports success, so "80x"
  // would pass as 80 without the comparison of end. An empty port or one too large for 64 bits is
  // caught by ec.
  if (ec != std::errc() || end != port.data() + port.size()) socket = 0;
  return {port, socket};
}

// The request's id only decides whether an identifier is used at all; its text is not read. The id
// passed in, derived from the session's address, takes its place: a request with the id "till"
// from port 51234 creates instance "51234".
vexo10::Expected<std::unique_ptr<IVexo>> createInstance(const vexo::LibraryInfo& info, const std::string& id,
                                                        const vexo10::Hosting& hosting) {
  if (!info.has_id())
    return info.has_dll_fullpath() ? IVexo::NewWithPath(info.dll_fullpath(), hosting) : IVexo::NewSafe(hosting);
  return info.has_dll_fullpath() ? IVexo::NewWithIDAndPath(id, info.dll_fullpath(), hosting)
                                 : IVexo::NewWithID(id, hosting);
}

// A new instance on the spare host, which takes the session's end and reports to it from now on.
vexo10::Expected<std::unique_ptr<IVexo>> createOnSpare(const vexo::LibraryInfo& info, const std::string& id,
                                                       const vexo10::Hosting& hosting,
                                                       std::unique_ptr<vexo10::DriverHost> spare) {
  // Must come before the next line, which gives the host away. The process is already running, so
  // the program and environment in hosting have no effect here; the caller has matched the
  // environment when it took the spare.
  spare->Adopt(hosting.onEnded, hosting.ending);
  return IVexo::NewOnHost(std::move(spare), info.has_id() ? std::optional<std::string_view>(id) : std::nullopt);
}

// Whether the call carries the secret of this process's own bridge, once.
bool fromOwnBridge(const grpc::ServerContext& context, const vexo_manager::BridgeSecret* secret) {
  // Metadata is a multimap, so a key can arrive several times. The equal_range call finds every
  // value sent under it, which lets the next check insist on exactly one. With no secret
  // configured the answer is false before any comparison.
  const auto& metadata = context.client_metadata();
  const auto key = vexo_manager::kBridgeSecretMetadata;
  const auto [first, last] = metadata.equal_range(grpc::string_ref(key.data(), key.size()));
  if (!secret || first == last || std::next(first) != last) return false;
  return secret->Matches(std::string_view(first->second.data(), first->second.size()));
}

// The UEM file a bridge session's driver is to read: the bridge sends it with Create, as the
// process environment is one for all sessions. A value with a NUL in it names no file.
std::optional<std::string> uemFileOf(const grpc::ServerContext& context, const ClientVexo& client,
                                     const vexo_manager::BridgeSecret* secret, bool* ignored = nullptr) {
  const auto& metadata = context.client_metadata();
  const auto found = metadata.find(std::string(vexo_manager::kUemFileMetadata));
  // A call that names no file is the ordinary case and does not set ignored; only a file that was
  // sent and refused does.
  if (found == metadata.end()) return std::nullopt;
  // Only this process's own bridge names the file, proven by its secret; anyone else could point
  // a driver running as root at any file.
  const auto ip = grpc_serving::PeerIp(context);
  // The order matters: ip has to be known before it is dereferenced. A session must have bridge
  // type 2, come from a loopback address and carry the secret; failing one of these is enough to
  // drop the file.
  if (client.BridgeType != 2 || !ip || !network::IsLoopback(*ip) || !fromOwnBridge(context, secret)) {
    // The caller may pass null when it does not need to tell a refused file from an absent one, as
    // Create does.
    if (ignored) *ignored = true;
    return std::nullopt;
  }
  // The metadata value is a pointer with a length, not a C string. Copying by length keeps an
  // embedded NUL, which the next line can then find; copying up to the terminator would silently
  // shorten the path.
  std::string value(found->second.data(), found->second.size());
  if (value.find('\0') != std::string::npos) return std::nullopt;
  return value;
}

// Writes the value member that the type names, through one setter family.
template <class Setter>
vexo10::Status writeParam(const vexo::ParamIn& in, Setter&& set) {
  // Relies on checkParamValue having passed. The setter is a generic lambda, so the C++ type
  // handed to it in each case picks the overload of the driver's setter; changing a cast here
  // changes which overload is called.
  const auto& v = in.value();
  switch (in.id().type()) {
    case vexo::TNumber: return set(static_cast<uint32_t>(v.number_value()));
    case vexo::TString: return set(v.string_value());
    case vexo::TBoolean: return set(v.boolean_value());
    case vexo::TDouble: return set(v.double_value());
    case vexo::TDateTime: {
      const auto& d = v.datetime_value();
      return set(vexo10::localDateTime({d.year(), d.month(), d.day(), d.hour(), d.minute(), d.second()}));
    }
    // Stands for TArray: checkParamValue has already refused types outside the six it lists. A
    // type added there needs its own case here, or its value would be written as bytes.
    default: {
      const auto& bytes = v.array_value();
      return set(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
  }
}

// The presence check of the member that the parameter's type asks for.
grpc::Status checkParamValue(const vexo::ParamIn& in) {
  const auto& v = in.value();
  switch (in.id().type()) {
    case vexo::TNumber: return v.has_number_value() ? grpc::Status::OK : invalid("Number value is nil");
    case vexo::TString: return v.has_string_value() ? grpc::Status::OK : invalid("String value is nil");
    case vexo::TBoolean: return v.has_boolean_value() ? grpc::Status::OK : invalid("Boolean value is nil");
    case vexo::TDouble: return v.has_double_value() ? grpc::Status::OK : invalid("Double value is nil");
    case vexo::TDateTime: return v.has_datetime_value() ? grpc::Status::OK : invalid("Datetime value is nil");
    // Arrays have no presence check, so a missing array value is accepted and written as an empty
    // one.
    case vexo::TArray: return grpc::Status::OK;
    default: return invalid("Unsupported param type");
  }
}

}  // namespace

grpc::Status VexoBridgeServer::Create(grpc::ServerContext* context, const vexo::LibraryInfo* request,
                                      vexo::Result* response) {
  // Under Mu from the check to the store, so two concurrent Creates never make two instances and
  // the end of the stream either sees the instance or is seen by Create.
  const Access access{.identify = Access::Identify::Address, .needsInstance = false, .trace = {}};
  // The lambda runs with the session found and its existing instance, if there is one.
  // needsInstance is off because a missing instance is the normal state here, whereas the withVexo
  // handlers below are handed a reference to one.
  return withSession(context, "Create", *request, response, access,
                     [&](ClientVexo& client, IVexo* existing) -> grpc::Status {
                       // Its stream has ended while this call waited for Mu.
                       if (client.HasEnded()) return kClientNotFound;
                       // A session holds one instance at a time, so a client that wants another
                       // calls Destroy first.
                       if (existing) return {grpc::StatusCode::ALREADY_EXISTS, "Vexo instanse has existed already"};
                       const auto [id, socket] = instanceIdOf(clients_.GetClientAddress(client).value_or(""));
                       if (socket) client.UserSocket = *socket;
                       auto hosting = hostingFor(*context, client);
                       // The spare host serves a Create of the default library in the base environment.
                       std::unique_ptr<vexo10::DriverHost> spare;
                       // The warning about a refused file was given by hostingFor just above, so
                       // this second call passes no ignored flag and nothing is logged twice. A
                       // refused file counts as plain, since the environment was built without it.
                       const bool plain = !request->has_dll_fullpath() && !uemFileOf(*context, client, bridgeSecret_.get());
                       if (spare_ && plain) spare = spare_->Take(hosting.environment);
                       // Without a driver program no place is needed. A spare brings the place it
                       // was started with. Otherwise a place is taken, and if none is left the
                       // idle spare is given up and the attempt repeated. With a limit of 3, two
                       // sessions and a spare fill it; a Create with its own library path then
                       // gets the spare's place instead of RESOURCE_EXHAUSTED.
                       if (!driverHost_.empty() && !spare && !(hosting.place = takeHostPlace()) &&
                           !(spare_ && spare_->Release() && (hosting.place = takeHostPlace())))
                         return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                             fmt::format("too many driver processes: {} are running, the most "
                                                         "allowed (OVRA_MAX_DRIVER_HOSTS)",
                                                         limits_.driverHosts));
                       auto created = spare ? createOnSpare(*request, id, hosting, std::move(spare))
                                            : createInstance(*request, id, hosting);
                       // After this Create has its place.
                       if (spare_) spare_->Refill(plain ? hosting.environment : vexo10::EnvironmentWith({}));
                       // Starts as success and is replaced only in the failure branch, so both
                       // branches share the conversion at the end.
                       vexo10::Status outcome;
                       if (created) {
                         // Only drivers in a process of their own are counted; without a driver
                         // program hosting is empty.
                         if (hosting.hosted() && metrics_) metrics_->DriverHostStarted();
                         (*created)->OnDriverError(driverErrorObserver(client));
                         // The register's last result and success, for the operator's figures.
                         (*created)->OnDriverResult([notes = client.Notes](std::string_view, int64_t code) {
                           // The callback captures notes and not the client, so it does not depend
                           // on the client reference of this call after Create returns.
                           notes->DriverResult(code);
                         });
                         // Comes after both observers are attached, because created is emptied by
                         // the move.
                         client.SetVexo(std::move(*created));  // cannot fail: the end of the stream needs Mu
                         manager_.registersChanged();  // a register whose host had ended serves again
                         vbsLog_->Info().Msg("Драйвер успешно создан\n");
                       } else {
                         outcome = std::unexpected(created.error());
                         vbsLog_->Info().Msg("Ошибка при создании драйвера\n");
                         // The client sees the reason in its result; the operator needs it on file.
                         vbsLog_->Error().Msgf("Драйвер ККТ клиента {}: {}\n", clients_.GetClientAddress(client).value_or(""),
                                               created.error().text());
                       }
                       // A driver that could not be created still ends in an OK status. The client
                       // learns of the failure from the result code, so checking the gRPC status
                       // alone is not enough.
                       setResult(response, client.ToVexoError(outcome));
                       return grpc::Status::OK;
                     });
}

// With an empty name hostingFor returns an empty Hosting, and neither the watcher nor the spare is
// set up.
void VexoBridgeServer::UseDriverHosts(std::string program) {
  driverHost_ = std::move(program);
  if (driverHost_.empty()) return;
  // The watcher comes before the spare because the spare's Hosting copies hostWatcher_. A watcher
  // that fails to start is logged and does not stop the hosts from being used.
  if (auto watcher = vexo10::HostWatcher::Start()) hostWatcher_ = std::move(*watcher);
  else vbsLog_->Error().Msgf("Наблюдатель процессов драйвера не запущен: {}", watcher.error().text());
  if (!limits_.spareHost) return;
  // The spare takes its place through the same counter as the sessions, so it counts towards
  // limits_.driverHosts. The callback holds this, so spare_ must not be used after the server is
  // gone.
  spare_ = std::make_unique<SpareHost>(vexo10::Hosting{.program = driverHost_, .watcher = hostWatcher_},
                                       [this] { return takeHostPlace(); });
  spare_->Refill(vexo10::EnvironmentWith({}));
}

// Collects what a session's driver process needs: its environment and the report of its end. The
// place is left unset, because Create fills it in only when no spare serves the call.
vexo10::Hosting VexoBridgeServer::hostingFor(const grpc::ServerContext& context, ClientVexo& client) {
  if (driverHost_.empty()) return {};
  std::vector<std::string> overrides;
  bool ignored = false;
  auto address = clients_.GetClientAddress(client).value_or("");
  if (auto uem = uemFileOf(context, client, bridgeSecret_.get(), &ignored)) overrides.push_back("ZDM10_UEM_FILE=" + *uem);
  if (ignored)
    vbsLog_->Warn().Msgf("Клиент {} передал {}, но это не мост на этой машине: файл не передан драйверу", address,
                         vexo_manager::kUemFileMetadata);
  // A local copy lets the callback below capture the log itself instead of this.
  auto log = vbsLog_;
  // The end of a process can be reported long after this call, so onEnded captures the address by
  // value along with the log and metrics. The manager is captured as a plain pointer and must
  // outlive the hosts. A process that was killed and one that crashed go to separate metrics, the
  // latter with its signal.
  return {.program = driverHost_,
          .environment = vexo10::EnvironmentWith(overrides),
          .onEnded = [log, address, metrics = metrics_, manager = &manager_](const vexo10::HostEnd& end) {
            if (metrics && end.killed) metrics->DriverHostKilled();
            else if (metrics) metrics->DriverHostCrashed(end.signal);
            log->Error().Msgf("Драйвер ККТ клиента {}: {}\n", address, end.error.ErrorDescription);
            manager->registersChanged();  // the register no longer serves, which the operator sees last
          },
          .watcher = hostWatcher_,
          .ending = client.Ending};
}

// Each driver error goes to two readers: the session's notes get the full text as "entry point:
// code description", while the metrics get the entry point and code without the description.
vexo10::IVexo::ErrorObserver VexoBridgeServer::driverErrorObserver(const ClientVexo& client) const {
  return [notes = client.Notes, metrics = metrics_](std::string_view entryPoint, const vexo10::Error& record) {
    notes->Error(fmt::format("{}: {} {}", entryPoint, record.ErrorCode, record.ErrorDescription));
    if (metrics) metrics->DriverError(entryPoint, record.ErrorCode);
  };
}

// The place is held for as long as somebody keeps the returned pointer; dropping the last copy
// gives it back. Null means that the limit is reached. Although the type is shared_ptr<void>, the
// pointer still runs the destructor of Place.
std::shared_ptr<void> VexoBridgeServer::takeHostPlace() {
  struct Place {
    // Shares ownership of the counter, so a place that is dropped late still finds the counter and
    // its mutex alive.
    std::shared_ptr<HostPlaces> places;
    ~Place() {
      // Takes the same mutex as takeHostPlace, so the last copy of a place must not be dropped
      // while that mutex is held, or the thread would deadlock.
      std::lock_guard lock(places->mu);
      --places->taken;
    }
  };
  std::lock_guard lock(hostPlaces_->mu);
  // The check and the increment happen under one lock. Otherwise two Creates could both see the
  // last free place: with a limit of 3 and 2 taken, both would go on and 4 would be counted.
  if (hostPlaces_->taken >= limits_.driverHosts) return nullptr;
  ++hostPlaces_->taken;
  // make_shared builds the Place directly in its storage. A temporary Place copied in would run
  // the destructor too and lower the count early.
  return std::make_shared<Place>(hostPlaces_);
}

// Goes through withSession and ignores the instance pointer: the client owns the instance, so it
// is the client that has to let go of it.
grpc::Status VexoBridgeServer::Destroy(grpc::ServerContext* c, const Empty* q, Empty* r) {
  return withSession(c, "Destroy", *q, r, Access{.trace = "Destroy"}, [&](ClientVexo& client, IVexo*) {
    client.DestroyVexo();
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::Version(grpc::ServerContext* c, const Empty* q, vexo::VersionString* r) {
  return withVexo(c, "Version", *q, r, [&](ClientVexo&, IVexo& vexo) {
    // A protobuf string field must hold valid UTF-8, so the driver's text is passed through
    // ValidUtf8 first.
    r->set_version(grpc_serving::ValidUtf8(vexo.Version()));
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::SetSettings(grpc::ServerContext* c, const vexo::StringIn* q, vexo::Result* r) {
  return withVexo(c, "SetSettings", *q, r, [&](ClientVexo& client, IVexo& vexo) {
    // The pattern of the handlers that return a Result: the driver's outcome goes through the
    // client's ToVexoError into the code, and the call itself ends with OK.
    setResult(r, client.ToVexoError(vexo.SetSettings(q->string_value())));
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::GetSettings(grpc::ServerContext* c, const Empty* q, vexo::StringOut* r) {
  return withVexo(c, "GetSettings", *q, r, [&](ClientVexo&, IVexo& vexo) {
    r->set_string_value(vexo.GetSettings());
    // Writing 0 also makes the result message present in the response, which a field left
    // untouched would not be. ErrorRecommendation does leave it out.
    r->mutable_result()->set_result(0);
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::SetSingleSetting(grpc::ServerContext* c, const vexo::SettingIn* q, Empty* r) {
  return withVexo(c, "SetSingleSetting", *q, r, [&](ClientVexo&, IVexo& vexo) {
    // The response is Empty, so no driver result goes back from here; ApplySingleSettings does
    // return one.
    vexo.SetSingleSetting(q->key(), q->value());
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::GetSingleSetting(grpc::ServerContext* c, const vexo::StringIn* q, vexo::StringOut* r) {
  return withVexo(c, "GetSingleSetting", *q, r, [&](ClientVexo&, IVexo& vexo) {
    r->set_string_value(vexo.GetSingleSetting(q->string_value()));
    r->mutable_result()->set_result(0);
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::IsOpened(grpc::ServerContext* c, const Empty* q, vexo::State* r) {
  return withVexo(c, "IsOpened", *q, r, [&](ClientVexo& client, IVexo& vexo) {
    r->set_state(vexo.IsOpened());
    // The answer is also passed to the session, so its record of the connection follows what the
    // client was just told.
    client.NoteConnected(r->state());
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::Error(grpc::ServerContext* c, const Empty* q, vexo::ErrorOut* r) {
  return withVexo(c, "Error", *q, r, [&](ClientVexo&, IVexo& vexo) {
    r->set_error_code(static_cast<int32_t>(vexo.ErrorCode()));
    r->set_error_description(vexo.ErrorDescription());
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::ErrorRecommendation(grpc::ServerContext* c, const Empty* q, vexo::StringOut* r) {
  return withVexo(c, "ErrorRecommendation", *q, r, [&](ClientVexo&, IVexo& vexo) {
    r->set_string_value(vexo.ErrorRecommendation());
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::ResetError(grpc::ServerContext* c, const Empty* q, Empty* r) {
  return withVexo(c, "ResetError", *q, r, [&](ClientVexo&, IVexo& vexo) {
    vexo.ResetError();
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::SetParam(grpc::ServerContext* c, const vexo::ParamIn* q, Empty* r) {
  // The mark follows the latest SetParam: parameter 65546 with the number 0 sets it, while 65546
  // with 1, or a write of another parameter, clears it. The declared type plays no part in that
  // decision.
  return withVexo(c, "SetParam", *q, r, [&](ClientVexo& client, IVexo& vexo) -> grpc::Status {
    // Decided before the checks: a refused write still sets or clears the mark.
    client.CloseShiftFlag = q->id().id() == kReportTypeParam && q->value().has_number_value() &&
                            q->value().number_value() == 0;
    if (!q->has_id()) return invalid("Param id is nil");
    if (!q->has_value()) return invalid("Param value is nil");
    if (auto status = checkParamValue(*q); !status.ok()) return status;
    const int id = q->id().id();
    // is_user is looked at first, so a user parameter ignores is_printable. For the rest, a
    // missing is_printable counts as true, and only an explicit false selects the non-printable
    // setter.
    vexo10::Status written;
    if (q->has_is_user() && q->is_user())
      written = writeParam(*q, [&](const auto& v) { return vexo.SetUserParam(id, v); });
    else if (!q->has_is_printable() || q->is_printable())
      written = writeParam(*q, [&](const auto& v) { return vexo.SetParam(id, v); });
    else
      written = writeParam(*q, [&](const auto& v) { return vexo.SetNonPrintableParam(id, v); });
    // Unlike the handlers with a Result, the Empty response has no room for a driver code, so a
    // refused write becomes a gRPC status carrying the driver's text.
    if (!written) return {grpc::StatusCode::INVALID_ARGUMENT, written.error().text()};
    // Placed after the write, so a name that the driver refused never reaches the status page.
    if (id == kOperatorNameParam && q->id().type() == vexo::TString) client.Notes->Cashier(q->value().string_value());
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::GetParam(grpc::ServerContext* c, const vexo::ParamId* q, vexo::ParamOut* r) {
  return withVexo(c, "GetParam", *q, r, [&](ClientVexo&, IVexo& vexo) -> grpc::Status {
    auto* value = r->mutable_param();
    // The requested type picks both the driver's getter and the member that is filled in, so a
    // client should read back the member of the type it asked for.
    switch (q->type()) {
      case vexo::TNumber: value->set_number_value(vexo.GetParamInt(q->id())); break;
      case vexo::TString: value->set_string_value(vexo.GetParamString(q->id())); break;
      case vexo::TBoolean: value->set_boolean_value(vexo.GetParamBool(q->id())); break;
      case vexo::TDouble: value->set_double_value(vexo.GetParamDouble(q->id())); break;
      case vexo::TDateTime: {
        // The counterpart of localDateTime in writeParam: the driver's time is split into calendar
        // fields, down to whole seconds.
        const auto f = vexo10::civilFields(vexo.GetParamDateTime(q->id()));
        auto* d = value->mutable_datetime_value();
        d->set_year(f.year), d->set_month(f.month), d->set_day(f.day);
        d->set_hour(f.hour), d->set_minute(f.minute), d->set_second(f.second);
        break;
      }
      case vexo::TArray: {
        const auto bytes = vexo.GetParamByteArray(q->id());
        value->set_array_value(std::string(bytes.begin(), bytes.end()));
        break;
      }
      // Returns before the result is written, so an unsupported type shows up as a gRPC status and
      // not as a result of 0.
      default: return invalid("Unsupported param type");
    }
    r->mutable_result()->set_result(0);
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::VexoCallMethod(grpc::ServerContext* c, const vexo::StringIn* q, vexo::StringOut* r) {
  // Worked out from the request text before the session is entered, because withSession needs to
  // know up front whether this method reaches the register.
  const Access access{.trace = "VexoCallMethod", .reachesRegister = ClientVexo::ReachesRegister(q->string_value())};
  return withSession(c, "VexoCallMethod", *q, r, access, [&](ClientVexo& client, IVexo*) {
    auto answer = client.CallMethod(q->string_value());
    // Only the text is moved out of the answer; its result is a separate member and is still
    // intact for the next statement.
    r->set_string_value(std::move(answer.text));
    *r->mutable_result() = answer.result;
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::LogWrite(grpc::ServerContext* c, const vexo::LogMessage* q, vexo::Result* r) {
  return withVexo(c, "LogWrite", *q, r, [&](ClientVexo& client, IVexo& vexo) {
    setResult(r, client.ToVexoError(vexo.LogWrite(q->tag(), q->level(), q->message())));
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::ChangeLabel(grpc::ServerContext* c, const vexo::StringIn* q, vexo::Result* r) {
  return withVexo(c, "ChangeLabel", *q, r, [&](ClientVexo& client, IVexo& vexo) {
    setResult(r, client.ToVexoError(vexo.ChangeLabel(q->string_value())));
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::IsParamAvailable(grpc::ServerContext* c, const vexo::ParamId* q, vexo::State* r) {
  return withVexo(c, "IsParamAvailable", *q, r, [&](ClientVexo&, IVexo& vexo) {
    // Only the id is used; the type in the request is not looked at.
    r->set_state(vexo.IsParamAvailable(q->id()));
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::ShowProperties(grpc::ServerContext* c, const Empty* q, vexo::Result* r) {
  return withVexo(c, "ShowProperties", *q, r, [&](ClientVexo& client, IVexo& vexo) {
    setResult(r, client.ToVexoError(vexo.ShowProperties(0, nullptr)));
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::ResetParams(grpc::ServerContext* c, const Empty* q, vexo::Result* r) {
  return withVexo(c, "ResetParams", *q, r, [&](ClientVexo& client, IVexo& vexo) {
    setResult(r, client.ToVexoError(vexo.ResetParams()));
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::ApplySingleSettings(grpc::ServerContext* c, const Empty* q, vexo::Result* r) {
  return withVexo(c, "ApplySingleSettings", *q, r, [&](ClientVexo& client, IVexo& vexo) {
    setResult(r, client.ToVexoError(vexo.ApplySingleSettings()));
    return grpc::Status::OK;
  });
}

}  // namespace vexo_bridge_server
