#pragma once
// The shop played against the service: cashiers at the register access port and at the bridge,
// terminals bound to some of the registers, a health monitor and an idle probe, each in a process
// of its own. The shop starts them, replaces those a fault took away, and stops them in an order
// that lets every event arrive before the terminals go.

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/soak/ledger.h"
#include "bench/soak/process.h"
#include "bench/soak/service.h"

namespace soak {

struct Plan {
  int minutes = 60;
  int cashiers = 50;        // point-of-sale clients at the register access port
  int bridgeCashiers = 10;  // clients of the TCP bridge
  int terminals = 5;        // each bound to a register of its own
  std::chrono::milliseconds thinkMin{2000}, thinkMax{4000};  // a cashier's pause between receipts
  std::chrono::milliseconds probeInterval{200};

  // The full shop for runs of 30 minutes and more (or when asked); a smaller one for shorter
  // runs, which a loaded two-core machine serves with room to spare.
  static Plan For(int minutes, bool fullShop);
  std::vector<std::string> serials(RoleKind kind) const;
  // The registers with a terminal: point-of-sale ones and one of the bridge's.
  std::vector<std::string> watched() const;
};

using Status = std::expected<void, std::string>;

class Shop {
 public:
  Shop(Plan plan, Service& service, Ledger& ledger, std::string workDir);
  ~Shop();  // ends every role's process that is still there

  // Starts every role and waits until each is at work.
  Status open();

  const Plan& plan() const { return plan_; }
  // The cashier now at the register, and the terminal now bound to it.
  Role cashierAt(const std::string& serial) const;
  Role terminalAt(const std::string& serial) const;

  bool send(const Role& role, const std::string& command);
  // SIGKILL; waits until the process has gone. Ends a terminal's watch of its register.
  void kill(const Role& role);
  std::optional<int> waitExit(const Role& role, std::chrono::milliseconds deadline);
  // A new cashier at the register (the next incarnation), once at work.
  std::expected<Role, std::string> replaceCashier(const std::string& serial);
  // A new terminal for the register, once its nine subscriptions are open.
  std::expected<Role, std::string> replaceTerminal(const std::string& serial);
  std::expected<Role, std::string> startFlooder(const std::string& serial, int concurrent, std::chrono::seconds length);
  // Subscriptions the service has open now, against those the live terminals should have.
  std::expected<void, std::string> waitSubscriptions(std::chrono::milliseconds deadline);

  // Cashiers and probe finish, the terminals get the last events, then everything leaves.
  Status close();

 private:
  std::expected<Role, std::string> start(Role role, std::vector<std::string> argv);
  std::expected<Role, std::string> startCashier(RoleKind kind, const std::string& serial, int incarnation);
  std::expected<Role, std::string> startTerminal(const std::string& serial, int incarnation);
  Status waitReady(const Role& role, std::chrono::milliseconds deadline);
  Status waitDone(const std::vector<Role>& roles, std::chrono::milliseconds deadline);
  void waitForQuietTerminals();
  Process* process(const Role& role);
  std::vector<Role> live(RoleKind kind) const;

  const Plan plan_;
  Service& service_;
  Ledger& ledger_;
  const std::string workDir_;
  const std::string self_;

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Process>> processes_;  // by role name
  std::map<std::string, Role> cashiers_, terminals_;          // by register
  std::map<std::string, int64_t> watchedSince_;                // by register: when its terminal's watch began
  std::vector<Role> others_;                                    // probe and health monitor
};

}  // namespace soak
