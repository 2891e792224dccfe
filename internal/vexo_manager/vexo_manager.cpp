/*
 * Keeps the driver sessions in two places: VexoManager owns the list of sessions, and ClientMap
 * ties a terminal's address to its session. Each has its own lock, held briefly, and work that may
 * be slow or may end a driver is done on a copy or after the lock is released. When the list
 * changes, the manager recounts the registers present and tells an observer which serial numbers
 * came or went.
 */
#include "internal/vexo_manager/vexo_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "pkg/logger/console.h"

namespace vexo_manager {

namespace {

// A version 4 UUID from the system's random source, in canonical lower-case form. A failing
// random source is fatal: identifiers must never repeat.
std::string newUuid() {
  std::array<unsigned char, 16> b{};
  size_t got = 0;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  // A read may return fewer bytes than asked, so the loop goes on until 16 are there. An error or
  // end of file stops it, and the size check below turns that into a fatal exit.
  while (fd >= 0 && got < b.size()) {
    ssize_t n = read(fd, b.data() + got, b.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (fd >= 0) close(fd);
  if (got != b.size()) logger::ConsoleFatal("can't read the system's random source");
  // Keeps the low four bits and sets the high ones: 0xff becomes 0x4f.
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  // Keeps the low six bits and sets the top two to 10: 0xff becomes 0xbf.
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

// Turns %XX into its byte, so "%5B" gives "[" and "%25" gives "%". A percent sign without two
// characters after it, or followed by something that isn't hex, is copied as it stands.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      auto hex = std::string(text.substr(i + 1, 2));
      char* end = nullptr;
      long v = std::strtol(hex.c_str(), &end, 16);
      // The whole pair must have been read: for "%4g" strtol stops after the 4, and the text is
      // kept unchanged.
      if (end == hex.c_str() + 2) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

VexoManager::VexoManager(std::shared_ptr<logger::Logger> vbsLogger, std::shared_ptr<logger::Logger> lbsLogger,
                         std::shared_ptr<logger::LogChecker> logChecker)
    : vbsLogger_(std::move(vbsLogger)), lbsLogger_(std::move(lbsLogger)), logChecker_(std::move(logChecker)) {}

// The identifier is drawn and the session built before the lock is taken. The session holds a
// plain pointer to this manager, so it must not be used after the manager is gone.
ClientPtr VexoManager::CreateClient() {
  auto client = std::make_shared<ClientVexo>(newUuid(), this);
  std::lock_guard lock(mu_);
  clients_.push_back(client);
  return client;
}

ClientPtr VexoManager::FindClientByGuid(std::string_view guid) const {
  std::lock_guard lock(mu_);
  for (const auto& c : clients_)
    if (c->Guid == guid) return c;
  return nullptr;
}

ClientPtr VexoManager::FindClientBySerialNumber(std::string_view serialNumber) const {
  // The connection test is a driver call: run it on a snapshot, outside the list's lock, and
  // not on a busy driver (its state last learned serves).
  for (const auto& c : Clients()) {
    // The connection test stands last, so it runs just for a session that isn't leaving and has
    // the right serial number.
    if (!c->Leaving && c->Info().SerialNumber == serialNumber && c->IsVexoConnectedUnlessBusy()) return c;
  }
  return nullptr;
}

void VexoManager::UnRegisterClientVexo(const ClientPtr& client) {
  std::shared_ptr<vexo10::IVexo> dropped;  // released after the list's lock: never destroy under it
  {
    std::lock_guard lock(mu_);
    auto it = std::find(clients_.begin(), clients_.end(), client);
    // A second call for the same session ends here, without a recount.
    if (it == clients_.end()) return;
    dropped = client->TakeVexo();
    clients_.erase(it);
  }
  // Called after the block has released mu_, because the recount takes that lock again through
  // Clients().
  registersChanged();
}

// Storing an observer reports nothing by itself; it hears of registers at the next recount.
void VexoManager::OnRegisterPresence(RegisterPresence observer) {
  std::lock_guard lock(presenceMu_);
  presence_ = std::move(observer);
}

// presenceMu_ is held through the observer's calls, so reports of concurrent changes don't mix. An
// observer that came back to this method or to OnRegisterPresence would ask for the same lock
// again. The order is presenceMu_, then the list's lock.
void VexoManager::registersChanged() {
  std::lock_guard lock(presenceMu_);
  if (!presence_) return;
  // Recounted from the list, so that concurrent changes settle on the truth whatever their order.
  std::set<std::string> now;
  for (const auto& c : Clients()) {
    // A register whose driver process has ended serves nobody until its next Create.
    if (c->HostEnded()) continue;
    auto serial = c->Info().SerialNumber;
    // Being a set, it counts two sessions with the same serial number as one register, which is
    // gone when the last of them is. A session that hasn't learned its number yet is left out.
    if (!serial.empty()) now.insert(std::move(serial));
  }
  // Departures are reported before arrivals. With A and B present before and B and C now, the
  // observer hears that A left, then that C came, and nothing of B.
  for (const auto& serial : presentSerials_)
    if (!now.contains(serial)) presence_(serial, false);
  for (const auto& serial : now)
    if (!presentSerials_.contains(serial)) presence_(serial, true);
  presentSerials_ = std::move(now);
}

// The numbers are collected once, so both logs show the same list; it is numbered from 0.
void VexoManager::LogClients() const {
  std::vector<std::string> serials;
  for (const auto& c : Clients()) serials.push_back(c->Info().SerialNumber);
  for (logger::Logger* log : {lbsLogger_.get(), vbsLogger_.get()}) {
    log->Info().Msg("Подключенные кассы");
    for (size_t i = 0; i < serials.size(); ++i) log->Info().Msgf("{}. {}", i, serials[i]);
  }
}

// The copied pointers keep the sessions alive while the caller walks the list without the lock.
std::vector<ClientPtr> VexoManager::Clients() const {
  std::lock_guard lock(mu_);
  return clients_;
}

// Removes the scheme and decodes the rest, port included. A peer with another scheme, such as a
// Unix socket, gives no value.
std::optional<std::string> AddressFromPeer(std::string_view peer) {
  for (std::string_view scheme : {"ipv4:", "ipv6:"}) {
    if (peer.starts_with(scheme)) return percentDecoded(peer.substr(scheme.size()));
  }
  return std::nullopt;
}

// An entry already at this address is replaced together with its connection tag.
void ClientMap::RegisterClientVexo(const std::string& address, ClientPtr client, std::uint64_t connection) {
  std::lock_guard lock(mu_);
  clients_[address] = {std::move(client), connection};
}

void ClientMap::UnRegisterClientVexo(const std::string& address) {
  std::lock_guard lock(mu_);
  clients_.erase(address);
}

// Removes the entry just when it still belongs to this session, so a late cleanup can't drop a
// newer session registered at the same address.
bool ClientMap::UnRegisterClientVexo(const std::string& address, const ClientPtr& client) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(address);
  if (it == clients_.end() || it->second.client != client) return false;
  clients_.erase(it);
  return true;
}

// Swaps the session at an address if it is still the expected one; otherwise nothing changes and
// carryOver isn't run.
bool ClientMap::Rebind(const std::string& address, const ClientPtr& from, ClientPtr to,
                       const std::function<void()>& carryOver) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(address);
  if (it == clients_.end() || it->second.client != from) return false;
  // Runs under the map's lock and before the swap, so a lookup finds the new session after its
  // state was carried over. It must not call this map's methods, which take the same lock.
  carryOver();
  it->second.client = std::move(to);  // the same connection: its tag stays
  return true;
}

// The predicate runs under the map's lock too. Locals are destroyed in reverse order, so dropped,
// declared before the lock, lets its sessions go after the lock is released.
std::size_t ClientMap::RemoveIf(const std::function<bool(const std::string&, std::uint64_t)>& gone) {
  std::vector<ClientPtr> dropped;  // let go after the map's lock
  std::lock_guard lock(mu_);
  return std::erase_if(clients_, [&](const auto& item) {
    if (!gone(item.first, item.second.connection)) return false;
    dropped.push_back(item.second.client);
    return true;
  });
}

std::size_t ClientMap::Size() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

std::vector<std::pair<std::string, ClientPtr>> ClientMap::Entries() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, ClientPtr>> entries;
  for (const auto& [address, entry] : clients_) entries.emplace_back(address, entry.client);
  return entries;
}

ClientPtr ClientMap::GetClientVexo(std::string_view peer) const {
  auto address = AddressFromPeer(peer);
  if (!address) return nullptr;
  return GetClientVexoByAddress(*address);
}

ClientPtr ClientMap::GetClientVexoByAddress(const std::string& address) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(address);
  return it == clients_.end() ? nullptr : it->second.client;
}

// Unlike the manager's search by serial number, this makes no connection test, so no driver call
// is made under the lock.
ClientPtr ClientMap::GetClientVexoBySerialNumber(std::string_view serialNumber) const {
  std::lock_guard lock(mu_);
  for (const auto& [address, entry] : clients_)
    if (!entry.client->Leaving && entry.client->Info().SerialNumber == serialNumber) return entry.client;
  return nullptr;
}

// Compares the object itself, not its serial number; a session held under several addresses gives
// the first in the map's order.
vexo10::Expected<std::string> ClientMap::GetClientAddress(const ClientVexo& client) const {
  std::lock_guard lock(mu_);
  for (const auto& [address, entry] : clients_)
    if (entry.client.get() == &client) return address;
  return vexo10::fail("Клиент не найден");
}

// The text is put together under the lock and written after it, so a slow console doesn't hold up
// the map's other users.
void ClientMap::PrintMap() const {
  std::string out;
  {
    std::lock_guard lock(mu_);
    if (clients_.empty()) {
      out = "Нет подключенных клиентов.\n";
    } else {
      out = "Список клиентов:\n";
      for (const auto& [address, entry] : clients_)
        out += fmt::format("Адрес: {} | ЗН: {} | Клиент: {}\n", address, entry.client->Info().SerialNumber,
                           entry.client->Describe());
    }
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace vexo_manager
