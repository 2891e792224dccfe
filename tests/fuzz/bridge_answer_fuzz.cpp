// The bridge's answer encoder and its "%+v" log form, over values a request or the service can
// put in an answer: any JSON a client sent, raw bytes as texts, and any double.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/tcp_bridge/bridge_json.h"
#include "tests/fuzz/fuzz_check.h"

using nlohmann::json;

namespace {

// An encoded answer is strict JSON that HTML cannot misread, and encoding what it reads back
// gives the same value. Read and written again, the bytes settle at once: -0 reads back as 0,
// an invalid byte is written as the escape \ufffd and read back as the character.
void checkEncoded(const json& value, bool validTexts) {
  const auto encoded = tcp_bridge::EncodeAnswer(value);
  (void)tcp_bridge::PlusV(value);
  if (!encoded) return;
  FUZZ_CHECK(encoded->find_first_of("<>&") == std::string::npos);
  const json back = json::parse(*encoded, nullptr, false);
  FUZZ_CHECK(!back.is_discarded());
  const auto again = tcp_bridge::EncodeAnswer(back);
  FUZZ_CHECK(again && json::parse(*again) == back);
  const auto third = tcp_bridge::EncodeAnswer(json::parse(*again));
  FUZZ_CHECK(third && *third == *again);
  if (validTexts && encoded->find("-0") == std::string::npos) FUZZ_CHECK(*again == *encoded);
}

// Both number forms read back as the same double.
void checkNumber(double value) {
  if (!std::isfinite(value)) {
    FUZZ_CHECK(!tcp_bridge::EncodeAnswer(json(value)));
    (void)tcp_bridge::ShortG(value);
    return;
  }
  for (const std::string& text : {tcp_bridge::JsonNumber(value), tcp_bridge::ShortG(value)}) {
    FUZZ_CHECK(std::strtod(text.c_str(), nullptr) == value);
    FUZZ_CHECK(std::signbit(std::strtod(text.c_str(), nullptr)) == std::signbit(value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto request = tcp_bridge::DecodeObject(text)) checkEncoded(*request, true);
  const json any = json::parse(text, nullptr, false);
  if (!any.is_discarded()) checkEncoded(any, true);

  // Texts as the service passes them on: not always valid UTF-8.
  checkEncoded(json{{"description", std::string(text)}, {std::string(text), 1}}, false);

  for (size_t i = 0; i + sizeof(double) <= size; i += sizeof(double)) {
    double value;
    std::memcpy(&value, data + i, sizeof value);
    checkNumber(value);
  }
  return 0;
}
