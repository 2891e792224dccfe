// A point-of-sale client in a process of its own, for tests that kill it in the middle of a
// driver call: it registers, creates its driver, has the emulated register `serial` answer
// Beep only after `delay` ms (or never: "hang"), opens it, prints "calling" and calls Beep, then
// prints the result.
//   pos_caller <port> <serial number> <delay ms | hang>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/vexo_bridge_server/pos_client.h"

using vexo_bridge_server::testing::PosClient;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pos_caller <port> <serial number> <delay ms | hang>\n");
    return 2;
  }
  PosClient client(std::atoi(argv[1]));
  if (client.Register() != 0 || client.create() != 0) {
    std::fprintf(stderr, "register or create failed\n");
    return 1;
  }
  vexo::StringIn settings;
  const std::string beep = std::string_view(argv[3]) == "hang" ? R"("Crash":{"libvexo_beep":"hang"})"
                                                                : std::string(R"("Delay":{"libvexo_beep":)") + argv[3] + "}";
  settings.set_string_value(std::string(R"({"Emulator":{"SerialNumber":")") + argv[2] + "\"," + beep + "}}");
  vexo::Result r;
  if (!client.call(&vexo::VexoService::Stub::SetSettings, settings, &r).ok() || r.result() != 0 ||
      client.method(&vexo::VexoService::Stub::Open) != 0) {
    std::fprintf(stderr, "settings or open failed\n");
    return 1;
  }
  std::puts("calling");
  std::fflush(stdout);
  std::printf("beep %d\n", client.method(&vexo::VexoService::Stub::Beep));
  return 0;
}
