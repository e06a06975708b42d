#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web_server/message.hpp"

struct nghttp2_session;

// The server side of one HTTP/2 connection without TLS, begun with the client's connection
// preface (prior knowledge). It moves no bytes itself: the connection feeds it what arrived and
// sends what it hands out, so it runs the same with a socket or a fuzzer.
namespace vendari::web_server::http2 {

// The first bytes of every HTTP/2 connection opened with prior knowledge.
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct StreamRequest {
  std::int32_t stream_id = 0;
  message::Request request;
};

class Session {
 public:
  explicit Session(const message::Limits& limits);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Takes bytes from the client. False when the connection must end: a protocol error, or a
  // client over the header or body limit. Requests completed by these bytes wait in
  // `take_requests`.
  bool receive(std::string_view bytes);
  std::vector<StreamRequest> take_requests();

  // Answers a request taken earlier; a stream the client has reset meanwhile is let go.
  void respond(std::int32_t stream_id, message::Response response);

  // Turns down a request taken earlier (REFUSED_STREAM), so the client may ask again later.
  void refuse(std::int32_t stream_id);

  // What is ready to go to the client now (frames and response bodies), possibly nothing.
  std::string take_output();

  // False once both sides are done: a GOAWAY went out or came in and nothing is left to send.
  bool is_alive() const;

  // Requests taken and not yet answered.
  // The agent itself does not call it; it serves tests, fuzz targets or benchmarks.
  std::size_t requests_in_progress() const { return in_progress_; }

  // Bytes of answer bodies handed out by `take_output` so far: what tells an answer moving
  // from the frames that only keep the connection going.
  std::size_t answer_bytes_out() const { return answer_bytes_out_; }

 private:
  struct Stream {
    std::string path;
    bool head_only = false;
    std::size_t header_bytes = 0;
    std::size_t body_bytes = 0;
    message::Response response;
    std::size_t sent = 0;
  };
  struct Callbacks;

  const message::Limits limits_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  std::vector<StreamRequest> completed_;
  std::size_t in_progress_ = 0;
  std::size_t answer_bytes_out_ = 0;
};

}  // namespace vendari::web_server::http2
