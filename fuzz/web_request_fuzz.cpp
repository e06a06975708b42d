// Bytes from a client of the app screen's server, through the parsers its connections use
// without any socket. The first byte picks the protocol: even, HTTP/1.1 requests one after
// another; odd, HTTP/2 frames after the client's preface, answered as soon as they are taken.
// The limits hold whatever arrives: no accepted HTTP/1.1 body beyond its limit, never more
// HTTP/2 requests in progress than the stream limit, no more answer bytes counted as going out
// than the answers hold, and the requests taken do not depend on how the bytes arrive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>

#include "fuzz/support.hpp"
#include "web_server/connection.hpp"
#include "web_server/http2.hpp"

namespace web = vendari::web_server;
using vendari::fuzz::require;

namespace {

const web::message::Limits kLimits{.max_connections = 1,
                                   .idle_limit = std::chrono::seconds(1),
                                   .max_header_bytes = 1024,
                                   .max_body_bytes = 256,
                                   .max_streams = 4};

void parse_http1(std::string_view bytes) {
  while (!bytes.empty()) {
    auto parser = web::connection::request_parser(kLimits);
    parser->eager(true);
    boost::system::error_code error;
    while (!error && !parser->is_done() && !bytes.empty()) {
      const auto used = parser->put(boost::asio::buffer(bytes.data(), bytes.size()), error);
      if (error == boost::beast::http::error::need_more) {
        return;  // the connection would read more; here the input has ended
      }
      bytes.remove_prefix(used);
      if (used == 0 && !error) return;
    }
    if (error || !parser->is_done()) return;
    require(parser->get().body().size() <= kLimits.max_body_bytes,
            "an accepted body is within the body limit");
  }
}

struct Http2Run {
  std::vector<std::string> targets;
  bool ended = false;
};

Http2Run run_http2(std::string_view frames, const std::vector<std::size_t>& sizes) {
  web::http2::Session session(kLimits);
  Http2Run run;
  std::size_t answer_bytes = 0;
  require(session.receive(web::http2::kPreface), "the preface alone is accepted");
  for (const auto size : sizes) {
    const auto piece = frames.substr(0, size);
    frames.remove_prefix(piece.size());
    if (!session.receive(piece)) {
      run.ended = true;
      break;
    }
    const auto taken = session.take_requests();
    require(session.requests_in_progress() <= kLimits.max_streams,
            "no more requests in progress than the stream limit");
    for (const auto& request : taken) {
      run.targets.push_back(request.request.target);
      answer_bytes += request.request.target.size();
      session.respond(request.stream_id, {.status = 200,
                                          .content_type = "text/plain",
                                          .body = std::string(request.request.target)});
    }
    require(session.requests_in_progress() == 0, "answered requests are no longer in progress");
    (void)session.take_output();
    require(session.answer_bytes_out() <= answer_bytes,
            "no more answer bytes go out than the answers hold");
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto input = vendari::fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    parse_http1(input);
    return 0;
  }
  const auto whole = run_http2(input, {input.size()});
  const auto pieces = run_http2(input, vendari::fuzz::piece_sizes(input));
  if (!whole.ended && !pieces.ended) {
    require(whole.targets == pieces.targets, "the requests taken do not depend on the pieces");
  }
  return 0;
}
