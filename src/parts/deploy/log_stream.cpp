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

tl::expected<FrameHeader, std::string> parse_frame_header(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  if (byte(0) > 2) return tl::unexpected(fmt::format("unknown log source {}", byte(0)));
  if (byte(1) != 0 || byte(2) != 0 || byte(3) != 0) {
    return tl::unexpected(std::string("a log frame header with padding that is not zero"));
  }
  const std::uint32_t length = static_cast<std::uint32_t>(byte(4)) << 24 |
                               static_cast<std::uint32_t>(byte(5)) << 16 |
                               static_cast<std::uint32_t>(byte(6)) << 8 | byte(7);
  if (length > kMaxFramePayload) {
    return tl::unexpected(
        fmt::format("a log frame of {} bytes, more than the {} allowed", length, kMaxFramePayload));
  }
  return FrameHeader{.source = static_cast<LogSource>(byte(0)), .length = length};
}

LogStream::LogStream(std::unique_ptr<engine_client::EngineBody> body) : body_(std::move(body)) {}

net::awaitable<EngineResult<std::optional<LogItem>>> LogStream::next() {
  using Result = EngineResult<std::optional<LogItem>>;
  buffer_.consume(handed_out_);
  handed_out_ = 0;
  for (;;) {
    const std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    std::size_t wanted = kFrameHeaderBytes;  // bytes needed before the next item can be cut out
    if (held.size() >= kFrameHeaderBytes) {
      const auto header = parse_frame_header(held);
      if (!header) co_return Result(tl::unexpect, malformed(header.error()));
      wanted = kFrameHeaderBytes + header->length;
      if (held.size() >= wanted) {
        handed_out_ = wanted;
        co_return LogItem{.source = header->source,
                          .bytes = held.substr(kFrameHeaderBytes, header->length)};
      }
    }

    const auto space = buffer_.prepare(std::max(kReadChunk, wanted - held.size()));
    auto read = co_await body_->read_some(space);
    if (!read) co_return Result(tl::unexpect, std::move(read.error()));
    if (*read == 0) {
      if (held.empty()) co_return std::optional<LogItem>();
      co_return Result(tl::unexpect,
                       malformed(fmt::format("the log stream ended inside a frame ({} of {} bytes)",
                                             held.size(), wanted)));
    }
    buffer_.commit(*read);
  }
}

}  // namespace vendari::parts::deploy::log_stream
