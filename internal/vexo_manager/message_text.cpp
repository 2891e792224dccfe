/*
 * Prints a protobuf message as one line of text through a configured TextFormat printer.
 */
#include "internal/vexo_manager/message_text.h"

#include <google/protobuf/text_format.h>

namespace vexo_manager {

std::string MessageText(const google::protobuf::Message& message) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string text;
  // Single-line mode leaves a space after the last field, which the loop below trims.
  printer.PrintToString(message, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace vexo_manager
