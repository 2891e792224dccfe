#pragma once
// ClientVexo: the state kept for one registered point-of-sale client: its driver instance, the
// identification of its register, the terminal's event streams, two locks and a few flags.
//
// Locks. `Mu` serialises all use of the driver instance by request handlers; `MuServiceCall`
// is held for one driver service call; the order is always Mu before MuServiceCall. A few
// fields are read by lookups that hold no session lock (the registry, the terminal's service):
// those sit behind small internal locks of their own, so every accessor is safe on any thread.
// CloseShiftFlag is read and written only under Mu.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/grpc/lorq/lorq.pb.h"
#include "api/grpc/vexo/vexo.pb.h"
#include "internal/concurrency/session_mutex.h"
#include "internal/vexo_manager/ecr_info.h"
#include "internal/vexo_manager/event_stream.h"
#include "internal/vexo_manager/session_notes.h"
#include "pkg/vexo/error.h"
#include "pkg/vexo/ivexo.h"

namespace vexo_manager {

class VexoManager;

// The metadata with which a bridge session's Create names the UEM file its driver is to read
// (binary, so that any path crosses).
inline constexpr std::string_view kUemFileMetadata = "uem-file-bin";

// Driver result codes whose errors come from the fiscal storage ("fn"); others are the register's.
bool IsFnError(int64_t code);

// Errors collected from several steps, joined in order: the text lines of all, the driver
// record of the first that has one.
vexo10::Err JoinErrors(const std::vector<vexo10::Err>& errors);

// What a driver service task answered: its "result" (absent when the answer had none) and the
// failure, if any. A reported driver error still comes with the answer's "result".
struct ServiceAnswer {
  std::optional<nlohmann::ordered_json> result;
  std::optional<vexo10::Err> error;
};

// What a JSON method call answers: the text for the client and the result code.
struct MethodAnswer {
  std::string text;
  vexo::Result result;
};

class ClientVexo {
 public:
  using Clock = std::chrono::system_clock;

  ClientVexo(std::string guid, VexoManager* manager);
  ClientVexo(const ClientVexo&) = delete;
  ClientVexo& operator=(const ClientVexo&) = delete;

  // Fixed at creation.
  const std::string Guid;
  const Clock::time_point Started;  // the session's start, as its report shows (not the register's clock)
  VexoManager* const Manager;

  concurrency::SessionMutex Mu;
  std::mutex MuServiceCall;
  // What the status page shows of the session; shared with its driver instance's observer.
  const std::shared_ptr<SessionNotes> Notes = std::make_shared<SessionNotes>();

  // The driver instance; none before Create and after Destroy. A copy stays safe to call after a
  // destroy: the binding then answers its "destroyed" error without reaching the library.
  std::shared_ptr<vexo10::IVexo> Vexo() const;
  // Stores a new instance; call with Mu held. False, storing nothing, once the session has ended:
  // the caller then destroys the instance itself.
  bool SetVexo(std::shared_ptr<vexo10::IVexo> vexo);
  // Destroys the instance (if any) and clears the reference; false when there was none. Call
  // with Mu held. Waits for the calls that run inside the instance without Mu (connection tests,
  // service tasks) to leave it.
  bool DestroyVexo();
  // The end of the session's registration stream, with Mu held: from now on no instance is stored.
  // Destroys the instance, if any; false when there was none.
  bool EndAndDestroyVexo();
  bool HasEnded() const;
  // Whether the instance's driver process has ended. Holds no reference to the instance, so it
  // may be asked on the driver processes' watcher thread: dropping the last reference there
  // would destroy the instance on the thread its end waits for.
  bool HostEnded() const;
  // Takes the reference out without destroying (the registry, as the session leaves it).
  std::shared_ptr<vexo10::IVexo> TakeVexo();

  EcrInfo Info() const;
  void SetInfo(const EcrInfo& info);

  // The terminal's subscriptions; a handle stays after its subscription has ended.
  StreamHandle<dkkt_tspiot::Error> StreamError() const { return get(&Streams::Error); }
  StreamHandle<google::protobuf::Empty> StreamOpenShift() const { return get(&Streams::OpenShift); }
  StreamHandle<google::protobuf::Empty> StreamCloseShift() const { return get(&Streams::CloseShift); }
  StreamHandle<dkkt_tspiot::ImcData> StreamImcLocalData() const { return get(&Streams::ImcLocalData); }
  StreamHandle<dkkt_tspiot::ImcData> StreamImcOnlineData() const { return get(&Streams::ImcOnlineData); }
  StreamHandle<dkkt_tspiot::ReceiptImcData> StreamReceiptData() const { return get(&Streams::ReceiptData); }
  StreamHandle<dkkt_tspiot::CashierInfo> StreamCashierRegistration() const { return get(&Streams::CashierRegistration); }
  StreamHandle<dkkt_tspiot::IsmNoticeData> StreamIsmNotice() const { return get(&Streams::IsmNotice); }
  StreamHandle<google::protobuf::Empty> StreamImcPermissionRequest() const { return get(&Streams::ImcPermissionRequest); }

  // All nine handles at once, as one record (the terminal's service sets and copies them).
  struct Streams {
    StreamHandle<dkkt_tspiot::Error> Error;
    StreamHandle<google::protobuf::Empty> OpenShift;
    StreamHandle<google::protobuf::Empty> CloseShift;
    StreamHandle<dkkt_tspiot::ImcData> ImcLocalData;
    StreamHandle<dkkt_tspiot::ImcData> ImcOnlineData;
    StreamHandle<dkkt_tspiot::ReceiptImcData> ReceiptData;
    StreamHandle<dkkt_tspiot::CashierInfo> CashierRegistration;
    StreamHandle<dkkt_tspiot::IsmNoticeData> IsmNotice;
    StreamHandle<google::protobuf::Empty> ImcPermissionRequest;
  };
  Streams AllStreams() const;
  void SetStreams(const Streams& streams);
  template <class M>
  void SetStream(StreamHandle<M> Streams::*field, StreamHandle<M> handle) {
    std::lock_guard lock(fieldsMu_);
    streams_.*field = std::move(handle);
  }

  bool IsImcPermit() const;
  std::string ImcPermissionReason() const;
  // Copies a decision to this session without telling the driver (a terminal moving over).
  void SetImcPermit(bool allowed, std::string reason);

  std::atomic<int64_t> UserSocket{0};
  std::atomic<bool> IsCryptoTasksAvailable{true};
  std::atomic<bool> CryptoInProcess{false};
  std::atomic<int64_t> BridgeType{0};
  // When the session lets its driver calls go: set as its stream ends, and given to every host
  // its Creates start, the one still starting included.
  const std::shared_ptr<vexo10::Ending> Ending = std::make_shared<vexo10::Ending>();
  // Its registration stream has ended; the clean-up may still wait for a driver call. Lookups by
  // serial number pass it by, so that the register's new session is found instead.
  std::atomic<bool> Leaving{false};
  bool CloseShiftFlag = false;  // under Mu

  bool IsVexoCreated() const;
  // The driver's own connection test; false (with an error record) without an instance. Its
  // answer is remembered as the connection state last learned.
  bool IsVexoConnected() const;
  // The connection state last learned: by a connection test, an open or a close; false before
  // any, and again for a new instance.
  bool KnownConnected() const { return connected_; }
  void NoteConnected(bool connected) { connected_ = connected; }
  // The connection test for a caller that holds no session's Mu (the terminal's calls). It runs
  // under Mu when no call holds it, so it never queues in the driver behind another call; while
  // one does (a driver call in progress, seconds maybe), the state last learned answers at once.
  bool IsVexoConnectedUnlessBusy();
  // What a terminal's call asks of a driver, Mu held, is bounded by kTerminalDriverWait: a
  // hosted driver that does not answer in time (or still owes an earlier such answer) is taken as
  // last known, and its call finishes in its host unwaited for. Open one around those calls.
  struct TerminalWait {
    vexo10::AnswerBound bound{kTerminalDriverWait};
  };
  static constexpr std::chrono::milliseconds kTerminalDriverWait{500};
  // Reads the register's identification into Info; under a TerminalWait that runs out, what
  // HeldEcrInfo answers.
  vexo10::Status InitEcrInfo();
  // What InitEcrInfo answers from what the session already holds, without the driver (which is
  // busy): its two "Нет связи" failures, else success with Info as last read.
  vexo10::Status HeldEcrInfo() const;
  // The driver error record of an outcome: 0 "Ошибок нет" for none, the record's code and text
  // for a driver error (forwarded to the terminal when not 0), else 15 and the error's text.
  vexo10::Error ToVexoError(const vexo10::Status& outcome);
  // One driver service task; params null for none.
  ServiceAnswer ServiceCall(const std::string& task, const nlohmann::json& params = nullptr);
  // Forwards a driver error to the terminal's error stream, when one is open.
  vexo10::Status SendError(const vexo10::Error& error);

  // The relay of register events to the terminal's subscriptions. Each fails only when the
  // driver's data task for the event fails; a send that fails (the subscription has ended or
  // stalled) is logged as an error on the TS PIoT log and counts as done.

  // The terminal's decision on marking-code work, passed on to the driver.
  vexo10::Status SetImcPermission(bool allowed, const std::string& reason);
  // A decision copied here from the terminal's earlier session while this driver was busy: the
  // next call that holds Mu passes it on (PassUnsentPermission), so nobody waits for the driver.
  void MarkPermissionUnsent() { permissionUnsent_ = true; }
  // With Mu held: passes such a decision to the driver; its outcome is ignored, as at the copy.
  void PassUnsentPermission();
  vexo10::Status SendCashierRegistration();
  vexo10::Status SendOpenShiftData();
  vexo10::Status SendCloseShiftData();
  vexo10::Status SendImcLocalData();
  vexo10::Status SendImcOnlineData();
  vexo10::Status SendReceiptImcData();
  vexo10::Status SendImcPermissionRequest();

  // A driver operation given as JSON text; call with Mu held.
  MethodAnswer CallMethod(const std::string& request);
  // Whether CallMethod of `request` may reach the register. Asking whether the instance is open,
  // and giving the driver its settings, do not: they have no outcome a retry must not repeat.
  static bool ReachesRegister(const std::string& request);

  // A one-line dump of the session for the console.
  std::string Describe() const;

 private:
  template <class M>
  StreamHandle<M> get(StreamHandle<M> Streams::*field) const {
    std::lock_guard lock(fieldsMu_);
    return streams_.*field;
  }
  // Sends `message` when `stream` is open: the TS PIoT log line first, then the send.
  template <class M>
  vexo10::Status relay(const StreamHandle<M>& stream, const M& message, std::string_view logLine);
  vexo10::Status sendImcData(StreamHandle<dkkt_tspiot::ImcData> stream, const char* param, const char* name,
                             bool skipWithoutResult);

  MethodAnswer callOpen();
  MethodAnswer callClose();
  MethodAnswer callIsOpened();
  MethodAnswer callSetSettings(const std::string& request);
  MethodAnswer callMethodAsJson(const std::string& request);
  MethodAnswer shapeAnswer(const vexo10::Error& record) const;
  void sendEvents(const std::string& eventName);

  void recordLogEntry();

  mutable std::mutex vexoMu_;  // guards vexo_ and ended_; never held during a driver call
  std::shared_ptr<vexo10::IVexo> vexo_;
  bool ended_ = false;  // changed under Mu too, so a handler holding Mu sees it settled
  mutable std::atomic<bool> connected_{false};  // KnownConnected
  std::atomic<bool> permissionUnsent_{false};

  mutable std::mutex fieldsMu_;  // guards the fields below
  EcrInfo info_;
  Streams streams_;
  bool isImcPermit_ = false;
  std::string imcPermissionReason_;
};

}  // namespace vexo_manager
