/*
 * Turns a client's bytes into requests and answers into HTTP/2 frames, with nghttp2 doing the
 * protocol work. receive runs the callbacks, which gather each request in streams_ and queue it in
 * completed_ once the client has ended its side; take_requests empties that queue. Each request
 * taken needs one respond or refuse, because both lower in_progress_. These two only queue frames:
 * take_output produces the bytes and pulls bodies out of streams_ as it goes. Nothing here locks,
 * so calls on one session must not overlap.
 */
#include "web_server/http2.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>

#include <nghttp2/nghttp2.h>

namespace vendari::web_server::http2 {
namespace {

// One call to take_output hands out at most this much, so that a large file is copied a piece
// at a time while the socket drains, rather than whole.
constexpr std::size_t kMaxOutputPiece = 256 * 1024;

// The size HTTP/2 charges for one header field.
constexpr std::size_t kHeaderFieldOverhead = 32;

nghttp2_nv field(std::string_view name, std::string_view value) {
  // nghttp2 copies both (no NO_COPY flags), so the views need only last for the call.
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// The functions nghttp2 calls back, nested in Session to reach its private members. They run
// inside receive and take_output, and user_data is the Session given to nghttp2 at creation, so
// the object must stay at its address.
struct Session::Callbacks {
  static Session& self(void* user_data) { return *static_cast<Session*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // Indexing creates the stream's record. Trailers arrive under another category, so they
      // don't start a new one and their fields add to the same header count.
      self(user_data).streams_[frame->hd.stream_id];
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user_data) {
    auto& session = self(user_data);
    const auto found = session.streams_.find(frame->hd.stream_id);
    if (found == session.streams_.end()) return 0;
    auto& stream = found->second;
    // As an example, ":method" with "GET" counts 7 + 3 + 32 = 42 bytes.
    stream.header_bytes += name_length + value_length + kHeaderFieldOverhead;
    // Over the limit the whole connection ends: resetting only the stream would still leave
    // the decoder working through whatever the client keeps sending.
    if (stream.header_bytes > session.limits_.max_header_bytes) {
      // This failure makes nghttp2_session_mem_recv return a negative value, which receive reports
      // as false.
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    const std::string_view header(reinterpret_cast<const char*>(name), name_length);
    const std::string_view text(reinterpret_cast<const char*>(value), value_length);
    if (header == ":path") stream.path.assign(text);
    if (header == ":method") stream.head_only = text == "HEAD";
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t*, std::size_t length, void* user_data) {
    auto& session = self(user_data);
    const auto found = session.streams_.find(stream_id);
    if (found == session.streams_.end()) return 0;
    // The body is counted against the limit but not kept; a request carries only its path and
    // whether it is a HEAD.
    found->second.body_bytes += length;
    if (found->second.body_bytes > session.limits_.max_body_bytes) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int on_frame(nghttp2_session* nghttp2, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    // The flag sits on the HEADERS frame of a request without a body, otherwise on the last DATA
    // frame or on the trailers.
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    auto& session = self(user_data);
    const auto found = session.streams_.find(frame->hd.stream_id);
    if (found == session.streams_.end()) return 0;
    // A client that resets streams as fast as it opens them would otherwise start handlers
    // without end; those still running count until they are answered.
    if (session.in_progress_ >= session.limits_.max_streams) {
      // A request refused here never enters completed_, so in_progress_ stays as it was.
      return nghttp2_submit_rst_stream(nghttp2, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                       NGHTTP2_REFUSED_STREAM);
    }
    // Counted from here, not from take_requests, so requests still waiting in the queue fill the
    // limit too.
    ++session.in_progress_;
    session.completed_.push_back(
        {frame->hd.stream_id,
         {.target = std::move(found->second.path), .head_only = found->second.head_only}});
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                             void* user_data) {
    // The record may go while its handler still runs. in_progress_ is left alone, since the later
    // respond or refuse lowers it.
    self(user_data).streams_.erase(stream_id);
    return 0;
  }

  // Copies the next piece of the answer, resuming at sent. With a body of 20000 bytes and room for
  // 16384, the first call copies 16384 and the second 3616 and marks the end; an empty body is
  // marked as ended at once.
  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer,
                           std::size_t length, std::uint32_t* data_flags, nghttp2_data_source*,
                           void* user_data) {
    auto& session = self(user_data);
    const auto found = session.streams_.find(stream_id);
    // This error ends only the one stream, not the session.
    if (found == session.streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    auto& stream = found->second;
    const auto rest = stream.response.bytes().substr(stream.sent);
    const auto count = std::min(length, rest.size());
    std::memcpy(buffer, rest.data(), count);
    stream.sent += count;
    session.answer_bytes_out_ += count;
    if (stream.sent == stream.response.bytes().size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
  }
};

Session::Session(const message::Limits& limits) : limits_(limits) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::on_stream_close);
  const int created = nghttp2_session_server_new(&session_, callbacks, this);
  // The session keeps its own copy of the callbacks, so the table is freed before the check,
  // whether or not creation succeeded.
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) throw std::bad_alloc();

  const std::array<nghttp2_settings_entry, 2> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits_.max_header_bytes)},
  }};
  // The settings are only queued here and leave with the first take_output.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
}

Session::~Session() {
  nghttp2_session_del(session_);
}

bool Session::receive(std::string_view bytes) {
  const auto read = nghttp2_session_mem_recv(
      session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return read >= 0;
}

std::vector<StreamRequest> Session::take_requests() {
  return std::exchange(completed_, {});
}

void Session::respond(std::int32_t stream_id, message::Response response) {
  // Lowered before the lookup, because a request whose stream was reset still holds its count.
  if (in_progress_ > 0) --in_progress_;
  const auto found = streams_.find(stream_id);
  if (found == streams_.end()) return;
  auto& stream = found->second;
  // The answer must live in the stream's record: read_body reads from it during later take_output
  // calls, long after this one returns.
  stream.response = std::move(response);
  const auto status = std::to_string(stream.response.status);
  // A HEAD answer gets the body's length as well, though no body follows.
  const auto length = std::to_string(stream.response.bytes().size());
  std::vector<nghttp2_nv> headers{field(":status", status), field("content-length", length)};
  if (stream.response.content_type) {
    headers.push_back(field("content-type", *stream.response.content_type));
  }
  nghttp2_data_provider body{};
  body.read_callback = &Callbacks::read_body;
  // Without a body the headers end the stream.
  nghttp2_submit_response(session_, stream_id, headers.data(), headers.size(),
                          stream.head_only ? nullptr : &body);
}

void Session::refuse(std::int32_t stream_id) {
  if (in_progress_ > 0) --in_progress_;
  // A stream that has already closed needs no reset; only its count is given back.
  if (streams_.contains(stream_id)) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
  }
}

std::string Session::take_output() {
  std::string output;
  // Zero means nothing can go now, which includes bodies held back by the client's flow-control
  // window; they continue once receive has taken in a window update. A negative length is an error
  // and ends the loop as well.
  while (output.size() < kMaxOutputPiece) {
    const std::uint8_t* data = nullptr;
    const auto length = nghttp2_session_mem_send(session_, &data);
    if (length <= 0) break;
    // Copied at once, because nghttp2's buffer is valid only until the next send call.
    output.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  return output;
}

bool Session::is_alive() const {
  return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
}

}  // namespace vendari::web_server::http2
