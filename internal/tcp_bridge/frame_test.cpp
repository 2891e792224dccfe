// The frame codec over in-memory byte sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/tcp_bridge/frame.h"

namespace tcp_bridge {
namespace {

using namespace std::string_literals;

// A source over fixed bytes, handing them out at most `chunk` at a time (as a socket may), then
// ending cleanly or with a read error.
ReadSome bytesSource(std::string bytes, size_t chunk = 1 << 20, std::string errorAtEnd = "") {
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(bytes), 0);
  return [state, chunk, errorAtEnd](char* buffer, size_t size) -> vexo10::Expected<size_t> {
    auto& [data, pos] = *state;
    const size_t n = std::min({size, chunk, data.size() - pos});
    if (n == 0 && !errorAtEnd.empty()) return vexo10::fail(errorAtEnd);
    std::copy_n(data.data() + pos, n, buffer);
    pos += n;
    return n;
  };
}

std::string header(uint32_t length) {
  std::string h = "@CC@";
  for (int shift = 24; shift >= 0; shift -= 8) h.push_back(static_cast<char>((length >> shift) & 0xFF));
  return h;
}

TEST(EncodeFrame, MarkerBigEndianLengthThenPayload) {
  EXPECT_EQ(EncodeFrame(""), "@CC@\0\0\0\0"s);
  EXPECT_EQ(EncodeFrame("{}"), "@CC@\0\0\0\x02{}"s);
  const std::string big(0x010203, 'x');
  EXPECT_EQ(EncodeFrame(big), "@CC@\x00\x01\x02\x03"s + big);
}

TEST(ReadFrame, ReadsWhatEncodeFrameWrote) {
  for (const std::string& payload : {""s, "{\"task\":\"state\"}"s, std::string(70000, 'a'), "\0\xff\x01"s}) {
    // One byte at a time too: a frame may arrive in any number of pieces.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      auto source = bytesSource(EncodeFrame(payload) + EncodeFrame("second"), chunk);
      auto first = ReadFrame(source);
      ASSERT_EQ(first.kind, FrameRead::Kind::Frame) << first.error;
      EXPECT_EQ(first.payload, payload);
      EXPECT_EQ(ReadFrame(source).payload, "second");
      EXPECT_EQ(ReadFrame(source).kind, FrameRead::Kind::End);
    }
  }
}

// Every way a frame can be bad, and the line logged for it.
TEST(ReadFrame, FailuresAndTheirLines) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string errorAtEnd;
    FrameRead::Kind kind;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"closed between frames", "", "", FrameRead::Kind::End, ""},
      {"closed after 2 marker bytes", "@C", "", FrameRead::Kind::Failed, "read magic error: unexpected EOF"},
      {"socket error before the marker", "", "read tcp a->b: Connection reset by peer", FrameRead::Kind::Failed,
       "read magic error: read tcp a->b: Connection reset by peer"},
      {"wrong marker", "GET / HTTP/1.1\r\n", "", FrameRead::Kind::Failed, "invalid magic: [71 69 84 32]"},
      {"bytes above 127 in the marker", "\xff\x00\x80@"s, "", FrameRead::Kind::Failed, "invalid magic: [255 0 128 64]"},
      {"no length", "@CC@", "", FrameRead::Kind::Failed, "read length error: EOF"},
      {"half a length", "@CC@\0\0"s, "", FrameRead::Kind::Failed, "read length error: unexpected EOF"},
      {"payload cut off", header(10) + "{\"ta", "", FrameRead::Kind::Failed, "read payload error: unexpected EOF"},
      {"payload missing", header(10), "", FrameRead::Kind::Failed, "read payload error: EOF"},
      {"4 GiB declared", header(0xFFFFFFFF), "", FrameRead::Kind::Failed,
       "frame of 4294967295 bytes refused: longer than 4194304 bytes, the most one register call takes"},
      {"one byte over the limit", header(kMaxPayload + 1), "", FrameRead::Kind::Failed,
       "frame of 4194305 bytes refused: longer than 4194304 bytes, the most one register call takes"},
  };
  for (const auto& c : cases) {
    auto frame = ReadFrame(bytesSource(c.bytes, 1 << 20, c.errorAtEnd));
    EXPECT_EQ(frame.kind, c.kind) << c.name;
    EXPECT_EQ(frame.error, c.line) << c.name;
  }
}

// A header that announces 4 MiB followed by a few bytes: the buffer follows the bytes that came
// (reads of at most kReadChunk), it is not sized from the header before any payload byte.
TEST(ReadFrame, BufferGrowsWithTheBytesThatArrive) {
  size_t largestAsk = 0;
  const ReadSome inner = bytesSource(header(kMaxPayload) + std::string(100, 'x'), 1 << 20, "stalled");
  auto frame = ReadFrame([&](char* buffer, size_t size) {
    largestAsk = std::max(largestAsk, size);
    return inner(buffer, size);
  });
  EXPECT_EQ(frame.error, "read payload error: stalled");
  EXPECT_LE(largestAsk, kReadChunk);
}

// Only the frame's first byte comes from the idle source; the rest from the in-frame one, made
// once that byte is in (so that its deadline starts there).
TEST(ReadFrame, RestOfTheFrameFromTheInFrameSource) {
  const ReadSome bytes = bytesSource(EncodeFrame("{}"), 1);
  int idleReads = 0, inFrameReads = 0, made = 0;
  auto frame = ReadFrame(
      [&](char* buffer, size_t size) {
        ++idleReads;
        return bytes(buffer, size);
      },
      [&] {
        EXPECT_EQ(idleReads, 1);
        ++made;
        return [&](char* buffer, size_t size) {
          ++inFrameReads;
          return bytes(buffer, size);
        };
      });
  EXPECT_EQ(frame.payload, "{}");
  EXPECT_EQ(idleReads, 1);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(inFrameReads, 9);
}

TEST(ReadFrame, PayloadAtTheLimitIsRead) {
  const std::string payload(kMaxPayload, 'z');
  auto frame = ReadFrame(bytesSource(EncodeFrame(payload)));
  ASSERT_EQ(frame.kind, FrameRead::Kind::Frame) << frame.error;
  EXPECT_EQ(frame.payload.size(), kMaxPayload);
}

}  // namespace
}  // namespace tcp_bridge
