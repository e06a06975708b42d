#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <tl/expected.hpp>

#include "parts/deploy/engine_client.hpp"
#include "parts/net.hpp"

// A container's followed log as the engine sends it: for containers without a terminal, a
// sequence of frames, each an 8-byte header (the source: 0 stdin, 1 stdout, 2 stderr; three
// zero bytes; the payload length, big-endian) and the payload, one log record with its
// timestamp in front when timestamps were asked for.
namespace vendari::parts::deploy::log_stream {

enum class LogSource : std::uint8_t { Stdin = 0, Stdout = 1, Stderr = 2 };

struct LogItem {
  LogSource source = LogSource::Stdout;
  // Valid until the next call to `LogStream::next`.
  std::string_view bytes;
};

struct FrameHeader {
  LogSource source = LogSource::Stdout;
  std::uint32_t length = 0;
};

inline constexpr std::size_t kFrameHeaderBytes = 8;
// Engines split long lines into frames of a few kilobytes; a longer frame means the stream is
// not what it claims to be, and holding it would cost the device its memory.
inline constexpr std::size_t kMaxFramePayload = std::size_t{1} << 20;

// The header at the start of `bytes` (at least `kFrameHeaderBytes` long), or what is wrong
// with it.
tl::expected<FrameHeader, std::string> parse_frame_header(std::string_view bytes);

// Cuts frames out of the stream's bytes, whatever pieces they arrive in. Needs no socket, so
// the decoding can be driven by any source of bytes.
class FrameDecoder {
 public:
  // Room for at least `size` more bytes at the end of what is held; `commit` says how many of
  // them were filled.
  boost::beast::flat_buffer::mutable_buffers_type prepare(std::size_t size);
  void commit(std::size_t size);

  // The next whole frame (its bytes valid until `next` or `prepare` is called again), or
  // nothing while more bytes are needed; an error for a malformed header, for good.
  tl::expected<std::optional<LogItem>, std::string> next();

  // Bytes held beyond the frames handed out, and how many the next frame needs in all (its
  // header alone while the header is incomplete). Both are meant for after `next` gave nothing.
  std::size_t held() const { return buffer_.size() - handed_out_; }
  std::size_t wanted() const { return wanted_; }

 private:
  boost::beast::flat_buffer buffer_;
  std::size_t handed_out_ = 0;  // bytes at the front of `buffer_` that the last item points into
  std::size_t wanted_ = kFrameHeaderBytes;
};

class LogStream {
 public:
  // The agent's containers have no terminal, so their logs always come as frames. (The reply's
  // content type cannot tell: older engines call every log stream "raw".)
  explicit LogStream(std::unique_ptr<engine_client::EngineBody> body);

  // The next item; nothing once the stream has ended cleanly. A stream that ends inside a frame
  // or carries a malformed header is an error, after which the stream must be dropped.
  net::awaitable<engine_client::EngineResult<std::optional<LogItem>>> next();

 private:
  std::unique_ptr<engine_client::EngineBody> body_;
  FrameDecoder frames_;
};

}  // namespace vendari::parts::deploy::log_stream
