// A goods-information terminal in a process of its own, for tests that make it vanish: it binds
// to a register, subscribes to all nine event streams and prints the name of every stream on
// which a message arrives, until it is killed.
//   lorq_terminal <port> <serial number>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/lorq_bridge_server/terminal_client.h"

using lorq_bridge_server::testing::Terminal;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lorq_terminal <port> <serial number>\n");
    return 2;
  }
  Terminal terminal(std::atoi(argv[1]));
  if (auto st = terminal.connect(argv[2]); !st.ok()) {
    std::fprintf(stderr, "connect: %s\n", st.error_message().c_str());
    return 1;
  }
  auto all = terminal.subscribeAll();
  std::puts("subscribed");
  std::fflush(stdout);
  size_t cashiers = 0, shifts = 0;
  for (;;) {
    // Reported as counts, so the parent can wait for a given message.
    if (all.cashiers->count() != cashiers) std::printf("cashier %zu\n", cashiers = all.cashiers->count());
    if (all.shiftOpened->count() != shifts) std::printf("shift opened %zu\n", shifts = all.shiftOpened->count());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
