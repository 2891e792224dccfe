#pragma once
// The registry of client sessions. VexoManager holds the one ordered list of live sessions and
// the two service logs; each gRPC service keeps a ClientMap from a connection's address text
// to its session. Every operation is thread-safe; no registry lock is held during a driver call.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/vexo_manager/client_vexo.h"
#include "pkg/logger/log_checker.h"
#include "pkg/logger/logger.h"

namespace vexo_manager {

using ClientPtr = std::shared_ptr<ClientVexo>;

class VexoManager {
 public:
  // `logChecker` may be null: the service then runs without sorting the driver's logs.
  VexoManager(std::shared_ptr<logger::Logger> vbsLogger, std::shared_ptr<logger::Logger> lbsLogger,
              std::shared_ptr<logger::LogChecker> logChecker);

  logger::Logger& VbsLogger() const { return *vbsLogger_; }
  logger::Logger& LbsLogger() const { return *lbsLogger_; }
  logger::LogChecker* LogChecker() const { return logChecker_.get(); }
  // For work that outlives the call that started it (sorting on a worker thread).
  std::shared_ptr<logger::LogChecker> LogCheckerShared() const { return logChecker_; }

  // A new session with a random identifier, appended to the list.
  ClientPtr CreateClient();
  ClientPtr FindClientByGuid(std::string_view guid) const;
  // The first session in list order with that serial number whose driver is connected (one
  // whose client has left is passed by); a busy driver is not asked (IsVexoConnectedUnlessBusy),
  // so call it holding no session's Mu.
  ClientPtr FindClientBySerialNumber(std::string_view serialNumber) const;
  // Removes this very session from the list and clears its driver reference.
  void UnRegisterClientVexo(const ClientPtr& client);
  // Writes the list of connected registers to both logs.
  void LogClients() const;

  std::vector<ClientPtr> Clients() const;

  // Told when a register's serial number gets its first live session (true) and when its last
  // session goes, or its driver process ends (false): what the health service reports per register. Calls come one at a
  // time, in order; the observer must not call back into the manager.
  using RegisterPresence = std::function<void(const std::string& serialNumber, bool present)>;
  void OnRegisterPresence(RegisterPresence observer);
  // A session's serial number changed, a session left, or its driver process ended or was
  // created anew: tell the observer what that changed.
  void registersChanged();

 private:
  std::shared_ptr<logger::Logger> vbsLogger_;
  std::shared_ptr<logger::Logger> lbsLogger_;
  std::shared_ptr<logger::LogChecker> logChecker_;

  mutable std::mutex mu_;
  std::vector<ClientPtr> clients_;

  // Taken before mu_; held while the observer runs, so that its calls never cross.
  std::mutex presenceMu_;
  RegisterPresence presence_;
  std::set<std::string> presentSerials_;  // as last told to the observer
};

// The address text of a call's remote end from gRPC's peer text:
// "ipv4:127.0.0.1:41994" -> "127.0.0.1:41994", "ipv6:%5B::1%5D:38798" -> "[::1]:38798".
// Nothing for an empty or unknown peer.
std::optional<std::string> AddressFromPeer(std::string_view peer);

class ClientMap {
 public:
  // `connection` tells the caller's connection from a later one that reuses its address (0: not
  // known); the terminal's service uses it to forget the bindings of connections that are gone.
  void RegisterClientVexo(const std::string& address, ClientPtr client, std::uint64_t connection = 0);
  void UnRegisterClientVexo(const std::string& address);
  // Removes the address only while it still names this very session; true when it did.
  bool UnRegisterClientVexo(const std::string& address, const ClientPtr& client);
  // Files the address under `to` only while it still names `from`, running `carryOver` (which
  // moves what the binding carries from one session to the other) in the same step, so that no
  // other rebinding of the address comes between; true when it did.
  bool Rebind(const std::string& address, const ClientPtr& from, ClientPtr to, const std::function<void()>& carryOver);
  // Removes every entry for which gone(address, connection) is true; how many it removed.
  std::size_t RemoveIf(const std::function<bool(const std::string& address, std::uint64_t connection)>& gone);
  std::size_t Size() const;
  // Every address with its session, in address order.
  std::vector<std::pair<std::string, ClientPtr>> Entries() const;
  // The session of the calling peer (gRPC's peer text of the call); none without a peer.
  ClientPtr GetClientVexo(std::string_view peer) const;
  ClientPtr GetClientVexoByAddress(const std::string& address) const;
  // Any session of the map with that serial number whose client has not left; the driver's
  // state is not looked at.
  ClientPtr GetClientVexoBySerialNumber(std::string_view serialNumber) const;
  // The address under which this very session is filed; "Клиент не найден" when it is not.
  vexo10::Expected<std::string> GetClientAddress(const ClientVexo& client) const;
  vexo10::Expected<std::string> GetClientAddress(const ClientPtr& client) const { return GetClientAddress(*client); }
  // Prints the map to standard output.
  void PrintMap() const;

 private:
  struct Entry {
    ClientPtr client;
    std::uint64_t connection = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> clients_;
};

}  // namespace vexo_manager
