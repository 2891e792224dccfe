/*
 * Turns a RegisterNote into bytes for storage and back. A format byte comes first, then the two
 * serials as length-prefixed text, then four fixed-width numbers; decoding takes them in the same
 * order from a view that shrinks with each read. The two functions must change together, or notes
 * already kept are misread or refused.
 */
#include "internal/idempotency/register_note.h"

namespace idempotency {
namespace {

constexpr char kNoteFormat = 1;

// Least significant byte first, whatever the host's order: 41 becomes one byte of 41 and seven
// zero bytes.
void PutNoteU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void PutNoteText(std::string& out, std::string_view text) {
  PutNoteU64(out, text.size());
  out.append(text);
}

bool TakeNoteU64(std::string_view& in, uint64_t& v) {
  if (in.size() < 8) return false;
  v = 0;
  // Without the unsigned char step a byte of 0x80 or more could be sign-extended into the higher
  // bits.
  for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  in.remove_prefix(8);
  return true;
}

bool TakeNoteText(std::string_view& in, std::string& text) {
  uint64_t n = 0;
  // The length is compared with the bytes left before it is used, so a damaged, huge n is refused
  // rather than read past the end.
  if (!TakeNoteU64(in, n) || in.size() < n) return false;
  text.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

}  // namespace

std::string EncodeRegisterNote(const RegisterNote& note) {
  std::string out(1, kNoteFormat);
  PutNoteText(out, note.serialNumber);
  PutNoteText(out, note.fnSerial);
  PutNoteU64(out, note.lastDocument);
  PutNoteU64(out, note.run);
  PutNoteU64(out, note.passes);
  PutNoteU64(out, note.epoch);
  return out;
}

std::optional<RegisterNote> DecodeRegisterNote(std::string_view in) {
  if (in.empty() || in[0] != kNoteFormat) return std::nullopt;
  in.remove_prefix(1);
  RegisterNote note;
  uint64_t last = 0;
  // Bytes left over after the last field refuse the note, and the document number is checked while
  // still 64 bits wide, so narrowing it below cannot lose bits.
  if (!TakeNoteText(in, note.serialNumber) || !TakeNoteText(in, note.fnSerial) || !TakeNoteU64(in, last) ||
      !TakeNoteU64(in, note.run) || !TakeNoteU64(in, note.passes) || !TakeNoteU64(in, note.epoch) || !in.empty() ||
      last > UINT32_MAX)
    return std::nullopt;
  note.lastDocument = static_cast<uint32_t>(last);
  return note;
}

}  // namespace idempotency
