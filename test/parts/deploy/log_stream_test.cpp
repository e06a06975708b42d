/*
 * Feeds hand-made log frames to LogStream and checks which items and which error come out. frame()
 * builds the bytes, PiecewiseBody delivers them in pieces of a chosen size, and drain() reads
 * until the end or the first error and keeps both the items and that error. The same bytes are run
 * with several piece sizes, because the result must not depend on where a read happens to stop.
 */
#include "parts/deploy/log_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/fake_engine.hpp"
#include "testkit/run_task.hpp"

namespace vendari::parts::deploy::log_stream {
namespace {

using engine_client::EngineError;
using engine_client::EngineErrorKind;

// A frame is an eight-byte header followed by the payload: the source, three zero bytes, then the
// payload's length in four bytes, highest first. A payload of 300 bytes has the length bytes 00 00
// 01 2c.
std::string frame(std::uint8_t source, std::string_view payload) {
  // The braces list four single characters, so the zeros become part of the string and don't end
  // it.
  std::string bytes{static_cast<char>(source), 0, 0, 0};
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    bytes.push_back(static_cast<char>(length >> shift & 0xff));
  return bytes.append(payload);
}

// Items read before an error are kept beside it; an empty error means that the stream ended
// cleanly.
struct Drained {
  std::vector<std::pair<LogSource, std::string>> items;
  std::optional<EngineError> error;
};

// Reads the stream to its end or its first error, copying each item before the next read.
Drained drain(std::string bytes, std::size_t piece, std::optional<EngineError> failure = {}) {
  auto read_all = [&]() -> net::awaitable<Drained> {
    // The bytes are moved into the body, so read_all may run only once per call of drain().
    LogStream stream(std::make_unique<testkit::PiecewiseBody>(std::move(bytes), piece, failure));
    Drained out;
    for (;;) {
      auto item = co_await stream.next();
      if (!item) {
        out.error = item.error();
        co_return out;
      }
      if (!item->has_value()) co_return out;
      out.items.emplace_back((*item)->source, std::string((*item)->bytes));
    }
  };
  return testkit::run_task(read_all());
}

TEST(LogStreamTest, FramesComeOutWholeHoweverTheBytesArrive) {
  const std::string big(200 * 1024, 'x');  // larger than one read
  const std::string stream = frame(1, "2026-12-15T10:00:00.123456789Z hello\n") +
                             frame(2, "2026-12-15T10:00:01Z oops\n") + frame(1, "") +
                             frame(1, big) + frame(0, "typed");
  // The sizes aim at the header's edges: 1 and 3 split it, 8 delivers exactly the first header,
  // and 9 adds one byte of payload. With 4096 the big payload needs many reads.
  for (const std::size_t piece : {1u, 3u, 8u, 9u, 4096u, 0u}) {
    const auto result = drain(stream, piece);
    EXPECT_FALSE(result.error.has_value()) << "piece " << piece;
    // This must stop the test on a wrong count, since the lines below index the items.
    ASSERT_EQ(result.items.size(), 5u) << "piece " << piece;
    EXPECT_EQ(result.items[0],
              std::pair(LogSource::Stdout, std::string("2026-12-15T10:00:00.123456789Z hello\n")));
    EXPECT_EQ(result.items[1],
              std::pair(LogSource::Stderr, std::string("2026-12-15T10:00:01Z oops\n")));
    // A frame without payload is still handed out as an empty item; it neither ends the stream nor
    // gets skipped.
    EXPECT_EQ(result.items[2], std::pair(LogSource::Stdout, std::string()));
    EXPECT_EQ(result.items[3].second, big);
    EXPECT_EQ(result.items[4].first, LogSource::Stdin);
  }
}

// One row holds damaged input and what must be seen before and at the error.
struct BrokenStreamCase {
  std::string name;
  std::string bytes;
  std::size_t items_before;  // whole items handed out before the error
  std::string error_part;
};
void PrintTo(const BrokenStreamCase& row, std::ostream* out) {
  *out << row.name;
}

class BrokenStreams : public testing::TestWithParam<BrokenStreamCase> {};

TEST_P(BrokenStreams, EndInAMalformedErrorAfterTheGoodFrames) {
  for (const std::size_t piece : {1u, 0u}) {
    const auto result = drain(GetParam().bytes, piece);
    EXPECT_EQ(result.items.size(), GetParam().items_before);
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->kind, EngineErrorKind::Malformed);
    EXPECT_THAT(result.error->message, testing::HasSubstr(GetParam().error_part));
  }
}

// Literals with zero bytes are given their length, as they would otherwise end at the first zero.
// FrameTooLong announces 2147483647 bytes and is refused from its header alone.
// EndsInsideThePayload cuts a frame of 8 + 6 = 14 bytes after 10, so only "ab" of its payload
// arrives. The 50 in the last row is the character '2'.
INSTANTIATE_TEST_SUITE_P(
    LogStreamTest, BrokenStreams,
    testing::Values(
        BrokenStreamCase{"UnknownSource", frame(1, "a") + frame(7, "b"), 1, "unknown log source 7"},
        BrokenStreamCase{"PaddingNotZero",
                         frame(1, "a") + std::string("\x01\x00\x01\x00\x00\x00\x00\x01z", 9), 1,
                         "padding"},
        BrokenStreamCase{"FrameTooLong", std::string("\x01\x00\x00\x00\x7f\xff\xff\xff", 8), 0,
                         "more than the 1048576 allowed"},
        BrokenStreamCase{"EndsInsideTheHeader", frame(2, "a") + std::string("\x01\x00\x00", 3), 1,
                         "ended inside a frame (3 of 8 bytes)"},
        BrokenStreamCase{"EndsInsideThePayload", frame(2, "a") + frame(1, "abcdef").substr(0, 10),
                         1, "ended inside a frame (10 of 14 bytes)"},
        // A terminal's raw output is not framed; its first byte is no source.
        BrokenStreamCase{"RawTerminalOutput", "2026-12-15T10:00:00Z hello\n", 0,
                         "unknown log source 50"}),
    [](const testing::TestParamInfo<BrokenStreamCase>& row) { return row.param.name; });

TEST(LogStreamTest, AReadFailureEndsTheStreamWithThatError) {
  const EngineError cut{
      .kind = EngineErrorKind::Transport, .status = {}, .message = "connection reset"};
  // The two frames make 22 bytes, read as 5, 5, 5, 5 and 2, and the failure comes after them. Both
  // items must be handed out first, and the error must keep its own kind and not turn into
  // Malformed.
  const auto result = drain(frame(1, "one") + frame(1, "two"), 5, cut);
  ASSERT_EQ(result.items.size(), 2u);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->kind, EngineErrorKind::Transport);
  EXPECT_EQ(result.error->message, "connection reset");
}

}  // namespace
}  // namespace vendari::parts::deploy::log_stream
