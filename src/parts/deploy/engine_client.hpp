#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/verb.hpp>
#include <tl/expected.hpp>

#include "parts/net.hpp"

// HTTP exchanges with the container engine's API on its Unix socket. This layer moves bytes and
// statuses; what the calls mean, and which statuses are failures, is up to `engine_api`.
namespace vendari::parts::deploy::engine_client {

enum class EngineErrorKind {
  Status,      // the engine answered with a failure status
  Transport,   // no answer: socket missing or refusing, connection cut, time limit
  Stream,      // the engine reported a failure inside a reply that had begun as a success
  Malformed,   // the answer cannot be understood
  Unsendable,  // the request cannot be written: a header longer than an HTTP field holds
};

struct EngineError {
  EngineErrorKind kind = EngineErrorKind::Transport;
  std::optional<unsigned> status;  // set for `Status`
  std::string message;             // the engine's own message, or what went wrong on the way
};

// The debug form for log lines: "status 404: No such container: p1", "transport: Connection
// refused", ... It never holds request headers, which may carry registry credentials.
std::string to_string(const EngineError& error);

template <class T>
using EngineResult = tl::expected<T, EngineError>;

struct EngineHeader {
  std::string name;
  std::string value;  // may be secret; never logged
};

struct EngineRequest {
  boost::beast::http::verb verb = boost::beast::http::verb::get;
  std::string target;  // path and query, already percent-encoded
  std::optional<std::string> json_body;
  std::vector<EngineHeader> headers;
};

// A reply read whole, whatever its status.
struct EngineReply {
  unsigned status = 0;
  std::string body;
};

// The body of a reply that is read as it arrives.
class EngineBody {
 public:
  virtual ~EngineBody() = default;
  // Up to `buffer.size()` further bytes of the body (at least one), or 0 once it has ended.
  virtual net::awaitable<EngineResult<std::size_t>> read_some(net::mutable_buffer buffer) = 0;
};

struct EngineStream {
  unsigned status = 0;
  std::string content_type;
  std::unique_ptr<EngineBody> body;
};

class EngineClient {
 public:
  virtual ~EngineClient() = default;
  // One exchange; the reply body is read whole, up to `kMaxReplyBytes`.
  virtual net::awaitable<EngineResult<EngineReply>> call(EngineRequest request) = 0;
  // One exchange whose reply body is handed over unread once the head has arrived.
  virtual net::awaitable<EngineResult<EngineStream>> open(EngineRequest request) = 0;
};

// Each operation builds its own client and drops it when done.
using EngineClientFactory = std::function<std::unique_ptr<EngineClient>()>;

// The longest header name or value the HTTP writer takes (it counts a field in 16 bits, with
// two bytes of separator); a longer one is refused before anything is sent.
inline constexpr std::size_t kMaxHeaderBytes = 65533;

// Whole replies beyond this are a malformed answer rather than a reason to run out of memory.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;

// Speaks HTTP/1.1 to the engine on its Unix socket, one connection per exchange. Creating it
// sends nothing. Must be used from a strand or a single-threaded executor, like every socket.
class SocketEngineClient final : public EngineClient {
 public:
  // `request_timeout`, when given, bounds each exchange up to the end of the reply head (and,
  // for `call`, the body); a streamed body is never cut off by it.
  explicit SocketEngineClient(std::filesystem::path socket_path,
                              std::optional<std::chrono::milliseconds> request_timeout = {});

  net::awaitable<EngineResult<EngineReply>> call(EngineRequest request) override;
  net::awaitable<EngineResult<EngineStream>> open(EngineRequest request) override;

 private:
  std::filesystem::path socket_path_;
  std::optional<std::chrono::milliseconds> request_timeout_;
};

// A fresh `SocketEngineClient` for each use, so an engine restart leaves nothing stale behind.
EngineClientFactory socket_engine_factory(std::filesystem::path socket_path,
                                          std::chrono::milliseconds request_timeout);

}  // namespace vendari::parts::deploy::engine_client
