// The JSON method-call reader: any text a point-of-sale client sends as a method call, from a
// gRPC client (Base64 tasks) or through the bridge (plain tasks), is read and answered with
// JSON, whatever its shape. The session has no driver, so only the reading is exercised.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/vexo_manager/client_vexo.h"
#include "internal/vexo_manager/vexo_manager.h"
#include "pkg/logger/logger.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

struct Fixture {
  Fixture() {
    // Every call traces its request on stdout, which would drown the fuzzer's own report.
    FUZZ_CHECK(std::freopen("/dev/null", "w", stdout));
    char folder[] = "/tmp/ovra-fuzz-call-XXXXXX";
    FUZZ_CHECK(mkdtemp(folder));
    dir = folder;
    auto log = [&](const char* name) {
      return logger::New(logger::LogFile(dir + "/" + name), logger::MinLevel(logger::Level::Warn));
    };
    manager = std::make_unique<vexo_manager::VexoManager>(log("qgs_vexo.log"), log("qgs_lorq.log"), nullptr);
  }
  ~Fixture() {
    manager.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<vexo_manager::VexoManager> manager;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  vexo_manager::ClientVexo client("fuzz", fixture.manager.get());
  client.BridgeType = data[0] % 3;  // 0 unknown, 1 gRPC client, 2 bridge
  const std::string request(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto answer = client.CallMethod(request);
  const auto parsed = nlohmann::json::parse(answer.text, nullptr, false);
  FUZZ_CHECK(parsed.is_object());
  FUZZ_CHECK(parsed["result"]["error"] == answer.result.result());
  return 0;
}
