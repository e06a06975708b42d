/*
 * Turns operations on containers and images into HTTP requests to the engine and its replies into
 * typed results or an EngineError. Short replies go through engine.call and are checked for status
 * and then, where the content matters, parsed as JSON. Pulls and followed logs go through
 * engine.open, which hands over the status first and the body as a stream. A pull's stream is read
 * to its end through PullProgress, because a pull can fail after a success status, while a log
 * stream is passed to the caller still open.
 */
#include "parts/deploy/engine_api.hpp"

#include <array>
#include <limits>
#include <utility>

#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "parts/logging.hpp"
#include "parts/text/encoding.hpp"
#include "parts/text/strict_json.hpp"

namespace vendari::parts::deploy::engine_api {
namespace {

using engine_client::EngineBody;
using engine_client::EngineError;
using engine_client::EngineErrorKind;
using engine_client::EngineRequest;
using nlohmann::json;
namespace http = boost::beast::http;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::deploy::engine_api");
  return instance;
}

// The longest error text kept from an engine reply, and the most of a failed streamed reply
// that is read to find it.
constexpr std::size_t kMaxMessageBytes = 1024;
constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;
// One progress message of a pull is a few hundred bytes; a longer one is not progress.
constexpr std::size_t kMaxProgressLineBytes = 64 * 1024;

// The status stays empty, so a caller that tests for a certain status, as the repeated removal
// does for 500, does not match an unreadable reply.
EngineError malformed(std::string message) {
  return EngineError{
      .kind = EngineErrorKind::Malformed, .status = {}, .message = std::move(message)};
}

// The engine explains a failure as {"message": "..."}; anything else is shown as it came.
EngineError status_error(unsigned status, std::string_view body) {
  std::string message;
  const auto parsed = text::strict_json::parse(body);
  // The order of the tests matters: contains and the lookup are reached only for a parsed object,
  // and get only for a string.
  if (parsed && parsed->is_object() && parsed->contains("message") &&
      (*parsed)["message"].is_string()) {
    message = (*parsed)["message"].get<std::string>();
  } else {
    // Cut before the conversion, so a large body is not converted whole for the sake of its first
    // 1024 bytes. The result is valid UTF-8 even when the cut falls inside a character.
    message = text::encoding::to_utf8_lossy(body.substr(0, kMaxMessageBytes));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
      message.pop_back();
  }
  // Holds for both branches: a message taken from JSON has not been cut yet, and replacing bad
  // bytes can make the converted text longer than its source.
  if (message.size() > kMaxMessageBytes) message.resize(kMaxMessageBytes);
  return EngineError{
      .kind = EngineErrorKind::Status, .status = status, .message = std::move(message)};
}

// "/containers/{name}/{action}" with the name as one percent-encoded path segment.
boost::urls::url container_url(const std::string& name, std::string_view action = {}) {
  boost::urls::url url("/containers");
  // push_back encodes a slash within the name, so "a/b" becomes "a%2Fb" and cannot add a path
  // level or reach another endpoint.
  url.segments().push_back(name);
  if (!action.empty()) url.segments().push_back(action);
  return url;
}

// The URLs built here have neither scheme nor host, so buffer() is just the encoded path and
// query, which is what a request target needs. Body and headers start empty for the caller to fill
// in.
EngineRequest request(http::verb verb, const boost::urls::url& url) {
  return EngineRequest{
      .verb = verb, .target = std::string(url.buffer()), .json_body = {}, .headers = {}};
}

// The reply as JSON when the status is a success.
net::awaitable<EngineResult<json>> call_json(EngineClient& engine, EngineRequest request) {
  using Result = EngineResult<json>;
  auto reply = co_await engine.call(std::move(request));
  if (!reply) co_return Result(tl::unexpect, std::move(reply.error()));
  if (!is_success_status(reply->status)) {
    co_return Result(tl::unexpect, status_error(reply->status, reply->body));
  }
  // Parsed only after the status check, so a failure whose body is not JSON is still reported with
  // its status and not as malformed.
  auto parsed = text::strict_json::parse(reply->body);
  if (!parsed) {
    co_return Result(tl::unexpect, malformed("a reply that is not JSON: " + parsed.error()));
  }
  co_return Result(std::move(*parsed));
}

// Success or the failure; the reply body is not looked at.
net::awaitable<EngineResult<void>> call_plain(EngineClient& engine, EngineRequest request) {
  using Result = EngineResult<void>;
  auto reply = co_await engine.call(std::move(request));
  if (!reply) co_return Result(tl::unexpect, std::move(reply.error()));
  if (!is_success_status(reply->status)) {
    co_return Result(tl::unexpect, status_error(reply->status, reply->body));
  }
  co_return Result();
}

// The error that a streamed reply with a failure status explains in its (bounded) body.
net::awaitable<EngineError> streamed_status_error(unsigned status, EngineBody& body) {
  std::string text;
  std::array<char, 4096> chunk{};
  // The size is tested before each read, so the last chunk may carry the text past the limit, by
  // at most 4095 bytes: 65535 already held plus a full 4096.
  while (text.size() < kMaxErrorBodyBytes) {
    auto read = co_await body.read_some(net::buffer(chunk));
    // A read error ends the loop just like the end of the body. The failure status is already
    // known and is what gets reported, with whatever text has arrived.
    if (!read || *read == 0) break;
    text.append(chunk.data(), *read);
  }
  co_return status_error(status, text);
}

// What one line of pull progress says: nothing when it is progress, the failure when it
// reports one.
std::optional<EngineError> progress_failure(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  // Blank lines count as progress, and so does the empty remainder that finish() passes in when
  // the stream ended with a newline.
  if (line.empty()) return std::nullopt;
  const auto parsed = text::strict_json::parse(line);
  if (!parsed) {
    return malformed("a pull progress message that is not a JSON object: " + parsed.error());
  }
  const auto& message = *parsed;
  if (!message.is_object()) return malformed("a pull progress message that is not a JSON object");
  // The detailed message is preferred. When errorDetail is missing, is not an object or has no
  // text message, the check falls through to the plain "error" field.
  const auto detail = message.find("errorDetail");
  if (detail != message.end() && detail->is_object()) {
    const auto text = detail->find("message");
    if (text != detail->end() && text->is_string()) {
      return EngineError{
          .kind = EngineErrorKind::Stream, .status = {}, .message = text->get<std::string>()};
    }
  }
  // A null "error" means no failure. Any other value is one, even if it is not text, and is then
  // shown as its JSON form.
  const auto error = message.find("error");
  if (error != message.end() && !error->is_null()) {
    return EngineError{.kind = EngineErrorKind::Stream,
                       .status = {},
                       .message = error->is_string() ? error->get<std::string>() : error->dump()};
  }
  return std::nullopt;
}

// Reads the progress stream of a pull to its end.
net::awaitable<EngineResult<void>> read_progress(EngineBody& body) {
  using Result = EngineResult<void>;
  std::array<char, 16 * 1024> chunk{};
  // Chunks end at arbitrary bytes, not at line ends, so the unfinished line has to outlive each
  // read; this object carries it from one chunk to the next.
  PullProgress progress;
  for (;;) {
    auto read = co_await body.read_some(net::buffer(chunk));
    if (!read) co_return Result(tl::unexpect, std::move(read.error()));
    // Zero bytes mark the end of the stream. This is the only way to success, and the last line
    // may lack a newline, so finish() must judge it first.
    if (*read == 0) {
      if (auto failure = progress.finish()) co_return Result(tl::unexpect, std::move(*failure));
      co_return Result();
    }
    if (auto failure = progress.feed(std::string_view(chunk.data(), *read))) {
      co_return Result(tl::unexpect, std::move(*failure));
    }
  }
}

// Names and state are required, as callers look containers up by name and take names.front()
// without a test. The id is optional and stays empty when absent, and an entry that is not an
// object is dropped without a log line.
std::optional<ContainerSummary> decode_container(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  ContainerSummary container;
  if (const auto id = entry.find("Id"); id != entry.end() && id->is_string()) {
    container.id = id->get<std::string>();
  }
  const auto names = entry.find("Names");
  const auto state = entry.find("State");
  if (names == entry.end() || !names->is_array() || names->empty() || state == entry.end() ||
      !state->is_string()) {
    logger()->warn(
        "The engine listed a container without names or state (id \"{}\"); it is left out.",
        container.id);
    return std::nullopt;
  }
  // One name that is not text drops the whole container rather than just that name, so a listed
  // container never has a partial set of names.
  for (const auto& name : *names) {
    if (!name.is_string()) {
      logger()->warn(
          "The engine listed a container with a name that is not text (id \"{}\"); it is left out.",
          container.id);
      return std::nullopt;
    }
    container.names.push_back(name.get<std::string>());
  }
  container.state = state->get<std::string>();
  // The creation time is optional, and a bad one does not cost the container its place in the
  // list. Unsigned values are compared with the signed maximum before the conversion:
  // 9223372036854775807 is kept, while one more would not fit and leaves the field empty.
  if (const auto created = entry.find("Created"); created != entry.end()) {
    if (created->is_number_integer() &&
        (created->is_number_unsigned()
             ? created->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()
             : true)) {
      container.created = created->get<std::int64_t>();
    }
  }
  // Labels are filtered one by one: a value that is not text is skipped and the others are kept.
  if (const auto labels = entry.find("Labels"); labels != entry.end() && labels->is_object()) {
    for (const auto& [key, value] : labels->items()) {
      if (value.is_string()) container.labels.emplace(key, value.get<std::string>());
    }
  }
  return container;
}

}  // namespace

// Splits the bytes into lines across calls. Fed "ab\ncd", it judges "ab" and keeps "cd" in line_;
// a later "e\n" completes "cde". It returns at the first failure and leaves line_ uncleared, so
// the object is not meant to be fed again after one.
std::optional<EngineError> PullProgress::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    line_.append(bytes.substr(0, end));
    // Checked before the line is known to be complete, so a stream without newlines cannot make
    // line_ grow without end. A complete line over the limit is refused as well.
    if (line_.size() > kMaxProgressLineBytes) {
      return malformed(
          fmt::format("a pull progress message longer than {} bytes", kMaxProgressLineBytes));
    }
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
    // the same bytes until the length limit was hit.
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
    if (auto failure = progress_failure(line_)) return failure;
    line_.clear();
  }
  return std::nullopt;
}

// Judges what followed the last newline. A message cut off halfway is not valid JSON and so
// becomes a failure, which keeps a broken-off pull from passing as complete.
std::optional<EngineError> PullProgress::finish() {
  return progress_failure(line_);
}

// Only a listing that is not an array fails as a whole; an unusable entry is left out and the rest
// stay in the engine's order.
EngineResult<std::vector<ContainerSummary>> decode_container_list(const json& listing) {
  if (!listing.is_array()) return tl::unexpected(malformed("a container list that is not a list"));
  std::vector<ContainerSummary> containers;
  containers.reserve(listing.size());
  for (const auto& entry : listing) {
    if (auto container = decode_container(entry)) containers.push_back(std::move(*container));
  }
  return containers;
}

// The engine answers 304 when a container is already started or already stopped, so asking for a
// state it is in counts as success. 101 is the answer to a connection upgrade. Other redirects,
// such as 302, are failures.
bool is_success_status(unsigned status) {
  return (status >= 200 && status < 300) || status == 101 || status == 304;
}

net::awaitable<EngineResult<std::vector<ContainerSummary>>> list_containers(EngineClient& engine,
                                                                            bool all) {
  using Result = EngineResult<std::vector<ContainerSummary>>;
  boost::urls::url url("/containers/json");
  url.params().append({"all", all ? "true" : "false"});
  auto listing = co_await call_json(engine, request(http::verb::get, url));
  if (!listing) co_return Result(tl::unexpect, std::move(listing.error()));
  co_return decode_container_list(*listing);
}

net::awaitable<EngineResult<void>> create_image(EngineClient& engine, std::string reference,
                                                RegistryCredentials credentials) {
  using Result = EngineResult<void>;
  boost::urls::url url("/images/create");
  // The whole reference goes into fromImage, including any tag it carries, and the separate tag
  // parameter is sent empty.
  url.params().append({"fromImage", reference});
  url.params().append({"tag", ""});
  const json auth{{"username", std::move(credentials.username)},
                  {"password", std::move(credentials.password)},
                  {"serveraddress", std::move(credentials.server_address)}};
  // The header is bounded by its encoded size, which is about a third larger than the JSON: 300
  // bytes become 400 characters. The check comes before engine.open, so oversized credentials fail
  // without a request being made.
  auto encoded_auth = text::encoding::encode_base64url(auth.dump());
  if (encoded_auth.size() > engine_client::kMaxHeaderBytes) {
    co_return Result(tl::unexpect,
                     EngineError{.kind = EngineErrorKind::Unsendable,
                                 .status = {},
                                 .message = fmt::format(
                                     "the registry credentials are too long to hand to the engine "
                                     "({} bytes encoded, at most {})",
                                     encoded_auth.size(), engine_client::kMaxHeaderBytes)});
  }
  auto pull = request(http::verb::post, url);
  pull.headers.push_back({"X-Registry-Auth", std::move(encoded_auth)});

  auto stream = co_await engine.open(std::move(pull));
  if (!stream) co_return Result(tl::unexpect, std::move(stream.error()));
  // A success status only says that the pull has begun; whether it worked is learned from
  // read_progress below.
  if (!is_success_status(stream->status)) {
    // Named first: see the note on temporaries in parts/net.hpp.
    auto failure = co_await streamed_status_error(stream->status, *stream->body);
    co_return Result(tl::unexpect, std::move(failure));
  }
  co_return co_await read_progress(*stream->body);
}

net::awaitable<EngineResult<std::string>> create_container(EngineClient& engine, std::string name,
                                                           const nlohmann::json& config) {
  using Result = EngineResult<std::string>;
  boost::urls::url url("/containers/create");
  url.params().append({"name", name});
  auto create = request(http::verb::post, url);
  // config is held by reference and is read when the coroutine runs, so the caller has to keep it
  // alive while awaiting this call.
  create.json_body = config.dump();
  auto reply = co_await call_json(engine, std::move(create));
  if (!reply) co_return Result(tl::unexpect, std::move(reply.error()));
  // For a reply that is not an object, id is just an end iterator. The test below checks for that
  // first, so id is dereferenced only when the field exists.
  const auto id = reply->is_object() ? reply->find("Id") : reply->end();
  if (!reply->is_object() || id == reply->end() || !id->is_string()) {
    co_return Result(tl::unexpect, malformed("a created container without an id"));
  }
  co_return id->get<std::string>();
}

net::awaitable<EngineResult<void>> start_container(EngineClient& engine, std::string name) {
  co_return co_await call_plain(engine, request(http::verb::post, container_url(name, "start")));
}

// No grace period is sent, so the engine's own setting decides how long the container has before
// it is killed.
net::awaitable<EngineResult<void>> stop_container(EngineClient& engine, std::string name) {
  co_return co_await call_plain(engine, request(http::verb::post, container_url(name, "stop")));
}

net::awaitable<EngineResult<void>> remove_container(EngineClient& engine, std::string name) {
  auto url = container_url(name);
  // force lets the engine kill a container that is still running. With v and link false, its
  // anonymous volumes are left in place and the call removes the container itself, not a link.
  url.params().append({"force", "true"});
  url.params().append({"v", "false"});
  url.params().append({"link", "false"});
  co_return co_await call_plain(engine, request(http::verb::delete_, url));
}

net::awaitable<EngineResult<ContainerInspection>> inspect_container(EngineClient& engine,
                                                                    std::string name) {
  using Result = EngineResult<ContainerInspection>;
  auto details = co_await call_json(engine, request(http::verb::get, container_url(name, "json")));
  if (!details) co_return Result(tl::unexpect, std::move(details.error()));
  if (!details->is_object())
    co_return Result(tl::unexpect, malformed("container details that are not an object"));
  ContainerInspection inspection;
  const auto state = details->find("State");
  // A missing or odd State is not an error: running then keeps its initial value. Within a proper
  // State, only a JSON true counts as running.
  if (state != details->end() && state->is_object()) {
    const auto running = state->find("Running");
    inspection.running = running != state->end() && running->is_boolean() && running->get<bool>();
  }
  co_return inspection;
}

net::awaitable<EngineResult<log_stream::LogStream>> follow_logs(EngineClient& engine,
                                                                std::string name,
                                                                std::int64_t since) {
  using Result = EngineResult<log_stream::LogStream>;
  auto url = container_url(name, "logs");
  url.params().append({"follow", "true"});
  url.params().append({"stdout", "true"});
  url.params().append({"stderr", "true"});
  url.params().append({"timestamps", "true"});
  // since is a Unix time in whole seconds, coarser than the microseconds of a stored log position,
  // so lines from within that second can come again.
  url.params().append({"since", std::to_string(since)});
  url.params().append({"until", "0"});
  url.params().append({"tail", ""});
  // Opened as a stream because with follow set the reply goes on for as long as the container
  // writes, and call would wait for its end.
  auto stream = co_await engine.open(request(http::verb::get, url));
  if (!stream) co_return Result(tl::unexpect, std::move(stream.error()));
  if (!is_success_status(stream->status)) {
    // Named first: see the note on temporaries in parts/net.hpp.
    auto failure = co_await streamed_status_error(stream->status, *stream->body);
    co_return Result(tl::unexpect, std::move(failure));
  }
  // The body moves into the LogStream, which from then on owns the connection's reading side; this
  // coroutine returns as soon as the status is known, not when the log ends.
  co_return log_stream::LogStream(std::move(stream->body));
}

}  // namespace vendari::parts::deploy::engine_api
