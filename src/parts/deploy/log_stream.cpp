/*
 * Turns the bytes of a followed log into items. `LogStream::next` first asks the `FrameDecoder`
 * for a whole frame, and only when there is none reads more of the body, straight into the
 * decoder's buffer, and tries again. Items are views into that buffer, and a frame's bytes are
 * released only by the following call.
 */
#include "parts/deploy/log_stream.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace vendari::parts::deploy::log_stream {
namespace {

using engine_client::EngineError;
using engine_client::EngineErrorKind;
using engine_client::EngineResult;

// Bytes asked of the socket per read: a few hundred log lines.
constexpr std::size_t kReadChunk = 64 * 1024;

EngineError malformed(std::string message) {
  return EngineError{
      .kind = EngineErrorKind::Malformed, .status = {}, .message = std::move(message)};
}

}  // namespace

// Reads eight bytes without checking that they are there; `FrameDecoder::next` does so before
// calling.
tl::expected<FrameHeader, std::string> parse_frame_header(std::string_view bytes) {
  // `char` may be signed, so a byte such as 0xC8 has to become 200 before it is compared or
  // shifted.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  if (byte(0) > 2) return tl::unexpected(fmt::format("unknown log source {}", byte(0)));
  if (byte(1) != 0 || byte(2) != 0 || byte(3) != 0) {
    return tl::unexpected(std::string("a log frame header with padding that is not zero"));
  }
  // The most significant byte comes first: 00 00 01 2C gives 1 * 256 + 44 = 300.
  const std::uint32_t length = static_cast<std::uint32_t>(byte(4)) << 24 |
                               static_cast<std::uint32_t>(byte(5)) << 16 |
                               static_cast<std::uint32_t>(byte(6)) << 8 | byte(7);
  if (length > kMaxFramePayload) {
    return tl::unexpected(
        fmt::format("a log frame of {} bytes, more than the {} allowed", length, kMaxFramePayload));
  }
  return FrameHeader{.source = static_cast<LogSource>(byte(0)), .length = length};
}

// May move the held bytes to a larger allocation, which would leave earlier views dangling.
boost::beast::flat_buffer::mutable_buffers_type FrameDecoder::prepare(std::size_t size) {
  return buffer_.prepare(size);
}

void FrameDecoder::commit(std::size_t size) {
  buffer_.commit(size);
}

tl::expected<std::optional<LogItem>, std::string> FrameDecoder::next() {
  // Releases the previous frame only now, which kept its view valid until this call. A malformed
  // header is never consumed, so each later call meets it again and fails the same way.
  buffer_.consume(handed_out_);
  handed_out_ = 0;
  wanted_ = kFrameHeaderBytes;
  const std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (held.size() < kFrameHeaderBytes) return std::nullopt;
  const auto header = parse_frame_header(held);
  if (!header) return tl::unexpected(header.error());
  // With a payload of 300 bytes the frame needs 308. While only 200 are held, the caller gets
  // nothing and sees `held` 200 and `wanted` 308.
  wanted_ = kFrameHeaderBytes + header->length;
  if (held.size() < wanted_) return std::nullopt;
  handed_out_ = wanted_;
  return LogItem{.source = header->source, .bytes = held.substr(kFrameHeaderBytes, header->length)};
}

LogStream::LogStream(std::unique_ptr<engine_client::EngineBody> body) : body_(std::move(body)) {}

net::awaitable<EngineResult<std::optional<LogItem>>> LogStream::next() {
  using Result = EngineResult<std::optional<LogItem>>;
  for (;;) {
    // Comes before any read, because one read can bring several frames and those must not wait for
    // the socket.
    auto item = frames_.next();
    if (!item) co_return Result(tl::unexpect, malformed(std::move(item.error())));
    if (*item) co_return std::move(*item);

    const auto held = frames_.held();
    const auto wanted = frames_.wanted();
    // `wanted` is greater than `held` whenever the decoder gave nothing, so the subtraction cannot
    // wrap.
    auto read = co_await body_->read_some(frames_.prepare(std::max(kReadChunk, wanted - held)));
    if (!read) co_return Result(tl::unexpect, std::move(read.error()));
    // The body has ended. That is clean only between frames; leftover bytes are a frame cut short.
    if (*read == 0) {
      if (held == 0) co_return std::optional<LogItem>();
      co_return Result(tl::unexpect,
                       malformed(fmt::format("the log stream ended inside a frame ({} of {} bytes)",
                                             held, wanted)));
    }
    frames_.commit(*read);
  }
}

}  // namespace vendari::parts::deploy::log_stream
