// Base64 as clients and the terminal send it: any text is decoded or refused without harm, and
// whatever decodes encodes back to a text of the same length that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/vexo_manager/base64.h"
#include "tests/fuzz/fuzz_check.h"

using vexo_manager::Base64Decode;
using vexo_manager::Base64Encode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Every byte string survives the round trip.
  const std::string encoded = Base64Encode({data, size});
  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
  const auto back = Base64Decode(encoded);
  FUZZ_CHECK(back && std::string_view(reinterpret_cast<const char*>(back->data()), back->size()) == text);

  // Any text: refused, or bytes that are stable under another round trip.
  if (const auto decoded = Base64Decode(text)) {
    std::string clean;
    for (char c : text)
      if (c != '\r' && c != '\n') clean += c;
    const std::string again = Base64Encode(*decoded);
    FUZZ_CHECK(again.size() == clean.size());
    FUZZ_CHECK(Base64Decode(again) == decoded);
  }
  return 0;
}
