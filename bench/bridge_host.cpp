// The bridge alone in a process of its own, dialling a register access service elsewhere:
//   bridge_host <bridge port> <service port>
// For the bridge benchmark while the service binary does not start the bridge itself.
#include <cstdio>
#include <cstdlib>

#include "internal/tcp_bridge/tcp_bridge.h"
#include "pkg/logger/env.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bridge_host <bridge port> <service port>\n");
    return 2;
  }
  // Created before any thread starts; connect only replaces the value.
  (void)logger::SetEnv("ZDM10_UEM_FILE", logger::GetEnv("ZDM10_UEM_FILE").value_or(""));
  tcp_bridge::TcpBridge bridge(static_cast<uint32_t>(std::atoi(argv[2])));
  auto st = bridge.StartServer(std::atoi(argv[1]), [](int port) {
    std::printf("TcpBridge Server has started on the port %d\n", port);
    std::fflush(stdout);
  });
  if (!st) {
    std::fprintf(stderr, "Server error: %s\n", st.error().text().c_str());
    return 1;
  }
}
