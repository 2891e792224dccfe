#pragma once
// The bridge frame codec, apart from any socket: the marker "@CC@", a 4-byte big-endian payload
// length and the payload. Reading works over any source of bytes, so it can be tested and
// fuzzed on its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/vexo/error.h"

namespace tcp_bridge {

inline constexpr std::array<unsigned char, 4> kMagic = {0x40, 0x43, 0x43, 0x40};  // "@CC@"
inline constexpr size_t kHeaderSize = 8;                                           // marker + length
// The largest payload read. The register service refuses gRPC messages over 4 MiB, so nothing
// larger could succeed anyway: a longer frame is refused at its header, before anything is
// reserved or allocated for it.
inline constexpr uint32_t kMaxPayload = 4u << 20;  // bytes

// The most a payload buffer grows by in one read: it grows with the bytes that arrive, never
// with what the length field announces.
inline constexpr size_t kReadChunk = 64u << 10;  // bytes

// A source of bytes: reads at most `size` bytes into `buffer` and answers how many it read,
// 0 at the end of the stream, or the error that stopped it.
using ReadSome = std::function<vexo10::Expected<size_t>(char* buffer, size_t size)>;

// Fills `buffer` completely. At the end of the stream the error is "EOF" when nothing was read
// and "unexpected EOF" after part of it; other failures keep the source's text.
vexo10::Status ReadFull(const ReadSome& source, std::span<char> buffer);

bool IsMagic(std::span<const char, 4> bytes);
// The four bytes as a bracketed list of decimal values: "[71 69 84 32]".
std::string BytesText(std::span<const char, 4> bytes);
uint32_t DecodeLength(std::span<const char, 4> bytes);
// A length over kMaxPayload is refused with the frame's line, which names the limit.
vexo10::Status CheckLength(uint32_t length);

// A whole frame in one buffer, ready for a single write.
std::string EncodeFrame(std::string_view payload);

// The outcome of reading one frame.
struct FrameRead {
  enum class Kind {
    Frame,   // `payload` holds a whole frame's payload
    End,     // the stream ended cleanly before the first byte of a frame
    Failed,  // the connection must end; `error` is the line to log
  };
  Kind kind = Kind::End;
  std::string payload;
  std::string error;
};

// Asked with a frame's length once its header is in, before its payload is allocated: an error
// fails the frame with the error's text as its line.
using AdmitFrame = std::function<vexo10::Status(uint32_t length)>;

// Makes the source of the rest of a frame, asked once the frame's first byte is in: so a
// deadline for the whole frame can start from that byte.
using InFrameSource = std::function<ReadSome()>;

// Reads the next frame: marker, length (bounded by kMaxPayload and by `admit` when given),
// payload. The frame's first byte comes from `source`, the rest from the source `inFrame` makes
// when given, else from `source` too.
FrameRead ReadFrame(const ReadSome& source, const InFrameSource& inFrame = {}, const AdmitFrame& admit = {});

}  // namespace tcp_bridge
