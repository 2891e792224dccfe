/*
 * Encodes payloads into frames and reads them back from a byte source that may deliver them in
 * pieces of any size. ReadFrame goes step by step through marker, length and payload, and checks
 * each part before it reads the next. A refused length therefore costs no payload memory, and the
 * first failure ends the frame with one line of text.
 */
#include "internal/tcp_bridge/frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tcp_bridge {

namespace {

// ReadFull after `done` bytes of the buffer were read already.
vexo10::Status readRest(const ReadSome& source, std::span<char> buffer, size_t done) {
  while (done < buffer.size()) {
    auto got = source(buffer.data() + done, buffer.size() - done);
    if (!got) return std::unexpected(got.error());
    // The count includes bytes read before this call, so a stream that ends right after a frame's
    // first byte gives "unexpected EOF", not "EOF".
    if (*got == 0) return vexo10::fail(done == 0 ? "EOF" : "unexpected EOF");
    done += *got;
  }
  return {};
}

// The payload of `length` bytes, in chunks: memory follows the bytes that came.
vexo10::Expected<std::string> readPayload(const ReadSome& source, uint32_t length) {
  std::string payload;
  while (payload.size() < length) {
    const size_t done = payload.size();
    // Grows by one chunk at most, then shrinks below to what came. For a length of 100000 with
    // 1000 bytes received, the size goes 65536, 1000, 66536. A length of 0 skips the loop and
    // reads nothing.
    payload.resize(done + std::min<size_t>(kReadChunk, length - done));
    auto got = source(payload.data() + done, payload.size() - done);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return vexo10::fail(done == 0 ? "EOF" : "unexpected EOF");
    payload.resize(done + *got);
  }
  return payload;
}

}  // namespace

vexo10::Status ReadFull(const ReadSome& source, std::span<char> buffer) { return readRest(source, buffer, 0); }

bool IsMagic(std::span<const char, 4> bytes) { return std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) == 0; }

std::string BytesText(std::span<const char, 4> bytes) {
  auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  return fmt::format("[{} {} {} {}]", b(0), b(1), b(2), b(3));
}

uint32_t DecodeLength(std::span<const char, 4> bytes) {
  uint32_t n = 0;
  // The cast to unsigned keeps a byte such as 0x80 from spreading its sign over the higher bits.
  // Bytes 0, 1, 2, 3 give 66051.
  for (char c : bytes) n = (n << 8) | static_cast<unsigned char>(c);
  return n;
}

vexo10::Status CheckLength(uint32_t length) {
  // The limit itself passes: 4194304 is accepted, 4194305 is refused.
  if (length > kMaxPayload)
    return vexo10::fail(fmt::format("frame of {} bytes refused: longer than {} bytes, the most one register call takes",
                                    length, kMaxPayload));
  return {};
}

std::string EncodeFrame(std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::string frame;
  frame.reserve(kHeaderSize + payload.size());
  frame.append(reinterpret_cast<const char*>(kMagic.data()), kMagic.size());
  // Highest byte first, the order DecodeLength expects.
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  frame.append(payload);
  return frame;
}

FrameRead ReadFrame(const ReadSome& source, const InFrameSource& inFrame, const AdmitFrame& admit) {
  auto failed = [](std::string_view what, const vexo10::Err& e) {
    return FrameRead{FrameRead::Kind::Failed, {}, fmt::format("{} {}", what, e.text())};
  };
  std::array<char, 4> magic{};
  // The first byte may take as long as the client likes; the rest of the frame may not.
  if (auto st = readRest(source, std::span(magic).first(1), 0); !st) {
    // A client that closes between frames is done, not failing.
    if (st.error().text() == "EOF") return FrameRead{FrameRead::Kind::End, {}, {}};
    return failed("read magic error:", st.error());
  }
  // Called after the first byte is in, so a time limit set by inFrame leaves out the idle wait
  // between frames.
  const ReadSome rest = inFrame ? inFrame() : source;
  // Starts at 1 to keep the byte already stored in the marker.
  if (auto st = readRest(rest, magic, 1); !st) return failed("read magic error:", st.error());
  if (!IsMagic(magic)) return FrameRead{FrameRead::Kind::Failed, {}, "invalid magic: " + BytesText(magic)};

  std::array<char, 4> lengthBytes{};
  if (auto st = ReadFull(rest, lengthBytes); !st) return failed("read length error:", st.error());
  const uint32_t length = DecodeLength(lengthBytes);
  if (auto st = CheckLength(length); !st) return FrameRead{FrameRead::Kind::Failed, {}, st.error().text()};
  // Runs after the fixed limit and before the payload buffer exists, so admit sees no length above
  // kMaxPayload and can still refuse at no cost.
  if (admit)
    if (auto st = admit(length); !st) return FrameRead{FrameRead::Kind::Failed, {}, st.error().text()};

  auto payload = readPayload(rest, length);
  if (!payload) return failed("read payload error:", payload.error());
  return FrameRead{FrameRead::Kind::Frame, std::move(*payload), {}};
}

}  // namespace tcp_bridge
