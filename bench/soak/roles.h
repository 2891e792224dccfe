#pragma once
// The client roles of the soak, each run in a process of its own (the soak's executable started
// again with the role's name), so that the parent can kill one as a fault. Each reports on its
// standard output and takes commands on its standard input (see wire.h).

#include <chrono>
#include <string>
#include <vector>

namespace soak {

enum class FrontEnd { Grpc, Bridge };

struct CashierOptions {
  FrontEnd frontEnd = FrontEnd::Grpc;
  int port = 0;
  std::string serial;
  int incarnation = 0;  // how many cashiers of this register came before this one
  std::chrono::milliseconds thinkMin{2000}, thinkMax{4000};
};

// A cashier selling at one register until told to stop (cashier.cpp).
int runCashier(CashierOptions options);
// A goods-information terminal bound to one register, with all nine subscriptions (terminal.cpp).
int runTerminal(int port, const std::string& serial);
// A health Watch of each register (terminal.cpp).
int runWatcher(int port, const std::vector<std::string>& serials);
// An idle point-of-sale client that only beeps, timing each Beep (probe.cpp).
int runProbe(int port, const std::string& serial, std::chrono::milliseconds interval);
// A client that floods its one session with concurrent calls for a while (probe.cpp).
int runFlooder(int port, const std::string& serial, int concurrent, std::chrono::seconds length);

}  // namespace soak
