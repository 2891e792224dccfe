#pragma once
// JSON tasks run by a test's point-of-sale client through VexoCallMethod.

#include <nlohmann/json.hpp>
#include <string>

#include "internal/vexo_bridge_server/pos_client.h"

namespace lorq_bridge_server::testing {

// The request of a JSON task: the driver's JSON entry with the task in parameter 65645.
inline std::string jsonTask(const std::string& task) {
  nlohmann::json request = {{"methodName", "libvexo_process_json"},
                            {"params", {{{"id", 65645}, {"type", 1}, {"value", task}}}}};
  return request.dump();
}

// Runs a JSON task; its result code, or -1000 - the status code when the call was refused.
inline int runTask(vexo_bridge_server::testing::PosClient& client, const std::string& task) {
  vexo::StringIn in;
  in.set_string_value(jsonTask(task));
  vexo::StringOut out;
  auto st = client.call(&vexo::VexoService::Stub::VexoCallMethod, in, &out);
  return st.ok() ? out.result().result() : -1000 - st.error_code();
}

}  // namespace lorq_bridge_server::testing
