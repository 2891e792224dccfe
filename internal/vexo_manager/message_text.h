#pragma once
// A protobuf message in its one-line text form for log lines, with UTF-8 texts kept readable
// (ShortDebugString would print Cyrillic as octal escapes).

#include <google/protobuf/message.h>
#include <string>

namespace vexo_manager {

std::string MessageText(const google::protobuf::Message& message);

}  // namespace vexo_manager
