/*
 * Plays the cloud's side for agents, in memory, on three servers that share one identity issued by
 * its own CA. An agent authenticates over REST and gets a queue channel and a token; with these it
 * opens its queue connection, and it asks over REST for the URLs of its log channels. Requests
 * from `send` leave through the queue, while acknowledgements, log texts and connections are read
 * back from the servers' records when asked for. One mutex guards the agents, builds, bundles and
 * sent requests. LocalCloud itself only forwards to State.
 */
#include "cloud/local_cloud.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "cloud/api_server.hpp"
#include "cloud/channel_server.hpp"
#include "cloud/pki.hpp"
#include "cloud/queue_server.hpp"
#include "parts/text/encoding.hpp"

namespace vendari::cloud {
namespace {

using json = nlohmann::json;

constexpr std::string_view kProgramLogChannel = "program-log-channel";
// The identity headers' check answers this to an agent it does not know.
constexpr std::string_view kUnknownAgent = "unknown agent or wrong secret";
// How many REST requests the API server keeps for inspection: the cloud itself keeps what it
// needs in its own records.
constexpr std::size_t kKeptRequests = 256;

// 32 random bytes give 44 base64 characters, padding included. A failing generator throws, so the
// zeros the array starts with are never used as a key.
std::string random_key() {
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    throw std::runtime_error("no random bytes for a key");
  return parts::text::encoding::encode_base64(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

HttpReply json_reply(unsigned status, const json& body) {
  return {.status = status, .body = body.dump()};
}

HttpReply refusal(unsigned status, std::string_view message) {
  return json_reply(status, {{"message", message}});
}

// Malformed text and JSON that is not an object, such as "[1]", both give nothing, so callers can
// look up keys at once.
std::optional<json> parse_object(const std::string& text) {
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// A missing key and a value that is not a string read as empty, so a caller that requires a field
// tests for empty().
std::string string_at(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Unwraps three layers: a JSON object, its base64 "payload", and in that a JSON object with a
// string "body". If a layer fails, the whole original text goes into `undecodable`. Each text thus
// gives exactly one LogLine, which keeps the positions used by program_logs in step with the
// channel's texts.
LogLine decode_log_message(const std::string& text) {
  const auto message = parse_object(text);
  if (!message) return {.undecodable = text};
  const auto payload = parts::text::encoding::decode_base64(string_at(*message, "payload"));
  if (!payload) return {.undecodable = text};
  const auto inner = parse_object(*payload);
  if (!inner || !inner->contains("body") || !(*inner)["body"].is_string())
    return {.undecodable = text};
  LogLine line{.body = (*inner)["body"].get<std::string>()};
  // A missing or non-integer time does not spoil the line; created_at stays unset.
  if (const auto created = inner->find("createdAt");
      created != inner->end() && created->is_number_integer())
    line.created_at = created->get<std::int64_t>();
  return line;
}

// `secret` and `token` are kept beside the view and not in it, because the view is what agents()
// and agent() hand out.
struct Agent {
  std::string secret;
  std::string token;
  AgentView view;
};

}  // namespace

// Grants and program_logs both take the name from here; if they differed, a program's lines would
// not be found. The id "p1" gives "program-log-channel-p1".
std::string program_channel(const std::string& program_id) {
  return fmt::format("{}-{}", kProgramLogChannel, program_id);
}

// The servers' handlers and the public methods meet in this class, and both must take mutex_
// before they touch the maps, the sent requests or the authentication mode.
class LocalCloud::State {
 public:
  // Members are built in the order of their declaration, not of this list: the CA must exist
  // before it issues the identity, and the identity before the servers that take it.
  explicit State(Ports ports)
      : authority_("vendari local cloud CA", std::chrono::hours(30 * 24)),
        identity_(authority_.issue("localhost", "DNS:localhost,IP:127.0.0.1")),
        api_(identity_, ports.api),
        queue_(identity_, ports.queue),
        channels_(ChannelScheme::Wss, identity_, server_support::ServerThread::Own,
                  ports.channels) {
    api_.keep_requests(kKeptRequests);
    api_.on("POST", "/agent/authenticate",
            [this](const HttpExchange& exchange) { return authenticate(exchange); });
    authenticated("GET", "programs", [](Agent& agent, const HttpExchange&) {
      return json_reply(200, {{"programs", agent.view.programs}});
    });
    // A new report replaces the one before; its fields are not checked.
    authenticated("POST", "programs/report-status", [](Agent& agent, const HttpExchange& exchange) {
      const auto report = parse_object(exchange.body);
      if (!report) return refusal(400, "the report is not a JSON object");
      agent.view.program_report = *report;
      return json_reply(200, json::object());
    });
    authenticated("POST", "builds/add-log", [this](Agent&, const HttpExchange& exchange) {
      const auto line = parse_object(exchange.body);
      if (!line) return refusal(400, "the log line is not a JSON object");
      Build& build = build_of(string_at(*line, "buildId"));
      build.lines.push_back(
          {.type = string_at(*line, "buildLogType"), .message = string_at(*line, "message")});
      return json_reply(200, json::object());
    });
    // The handler runs long after the loop has ended, so it captures its own copy of `status`.
    // Neither status is final: a later call may replace "failed" with "completed".
    for (const std::string status : {"failed", "completed"}) {
      authenticated("POST", "builds/set-status/" + status,
                    [this, status](Agent&, const HttpExchange& exchange) {
                      const auto change = parse_object(exchange.body);
                      if (!change) return refusal(400, "the status change is not a JSON object");
                      build_of(string_at(*change, "buildId")).status = status;
                      return json_reply(200, json::object());
                    });
    }
    authenticated("POST", "local-state", [](Agent& agent, const HttpExchange& exchange) {
      const auto report = parse_object(exchange.body);
      if (!report) return refusal(400, "the local state is not a JSON object");
      agent.view.local_state = *report;
      return json_reply(200, json::object());
    });
    // The configuration is made anew for each call, with new keys, while "version" stays 1.
    authenticated("GET", "cloud-link/config", [](Agent&, const HttpExchange&) {
      return json_reply(
          200, {{"wireguardConfigFile", parts::text::encoding::encode_base64(wireguard_config())},
                {"version", 1}});
    });
    authenticated("POST", "relays/notify-associated-relay-changes-are-completed",
                  [](Agent& agent, const HttpExchange&) {
                    ++agent.view.relay_notices;
                    return json_reply(200, json::object());
                  });
    authenticated("GET", "web-socket-channels",
                  [this](Agent& agent, const HttpExchange&) { return grants(agent); });
    // A bundle's path is not under /agent/authenticated/, so bundles are fetched without the
    // identity headers.
    api_.otherwise([this](const HttpExchange& exchange) { return bundle(exchange); });
    queue_.check_upgrades(
        [this](const QueueConnectionRecord& record) { return check_consumer(record); });
  }

  std::string api_url() const { return api_.base_url(); }
  std::string queue_url() const { return queue_.base_url(); }
  std::string channels_url() const { return channels_.url(""); }
  std::string ca_pem() const { return authority_.certificate_pem(); }

  std::vector<AgentView> agents() const {
    const auto connections = queue_.connections();  // before the lock: the queue has its own
    std::lock_guard lock(mutex_);
    std::vector<AgentView> views;
    for (const auto& [id, agent] : agents_) views.push_back(view_of(agent, connections));
    return views;
  }

  // Like agents(), this reads the queue's connections before it takes the lock.
  std::optional<AgentView> agent(const std::string& id) const {
    const auto connections = queue_.connections();
    std::lock_guard lock(mutex_);
    const auto found = agents_.find(id);
    if (found == agents_.end()) return std::nullopt;
    return view_of(found->second, connections);
  }

  // Checks the request, picks the agent, applies what the request means for its programs and
  // records it under the lock, then pushes it with the lock released. Each refusal returns before
  // anything is changed, so it uses up no message id and leaves no record.
  tl::expected<std::string, std::string> send(json request, const std::string& agent_id) {
    if (!request.is_object() || !request.contains("type") || !request["type"].is_string())
      return tl::unexpected(std::string("a request is an object with a string \"type\""));
    const std::string type = request["type"].get<std::string>();
    std::string channel;
    std::string message_id;
    {
      std::lock_guard lock(mutex_);
      auto found = agents_.end();
      // An empty id stands for the sole agent, so it works only while exactly one has
      // authenticated.
      if (!agent_id.empty()) {
        found = agents_.find(agent_id);
        if (found == agents_.end())
          return tl::unexpected(fmt::format("no agent {} has authenticated", agent_id));
      } else if (agents_.size() == 1) {
        found = agents_.begin();
      } else {
        return tl::unexpected(std::string(agents_.empty() ? "no agent has authenticated yet"
                                                          : "more than one agent: say which one"));
      }
      Agent& agent = found->second;
      // Only these two types change the cloud's own records; a request of another type is passed
      // on as it is.
      if (type == "deploy:advise") {
        auto added = deployment_program(request.value("data", json()));
        if (!added) return tl::unexpected(added.error());
        // Deploying a program again replaces its entry, so the list holds one entry per id, with
        // the newest deployment last.
        std::erase_if(agent.view.programs, [&](const auto& p) { return p.id == added->id; });
        // deployment_program has already made sure that "buildId" is a non-empty string, so this
        // lookup cannot fail. A build that used the same id before is overwritten and starts again
        // as "running" without its lines.
        const std::string build_id = request["data"]["buildId"].get<std::string>();
        builds_[build_id] = {.id = build_id, .program_id = added->id, .status = "running"};
        // `added` is moved from only here, after its id has gone into the build.
        agent.view.programs.push_back(std::move(*added));
      } else if (type == "request:remove-program") {
        const std::string program_id = string_at(request.value("data", json()), "programId");
        // An unknown program id removes nothing, and the request is still sent. The program's
        // builds stay in either case.
        std::erase_if(agent.view.programs, [&](const auto& p) { return p.id == program_id; });
      }
      // The first request gets "local-1", the next "local-2". The counter never goes back, so an
      // id names one request for good, which requests() relies on to match acknowledgements.
      message_id = fmt::format("local-{}", ++sent_);
      requests_.push_back({.message_id = message_id, .agent_id = found->first, .request = request});
      // Copied because `agent` must not be used once the lock is released.
      channel = agent.view.channel;
    }
    // The request is recorded before it is pushed, so its acknowledgement cannot arrive ahead of
    // the record. The agent finds the request as base64 JSON in "payload"; "publishTime" is a
    // constant and tells nothing about when it was sent.
    queue_.push_text_to(channel,
                        json{{"messageId", message_id},
                             {"payload", parts::text::encoding::encode_base64(request.dump())},
                             {"publishTime", "1970-01-01T00:00:00Z"}}
                            .dump());
    return message_id;
  }

  // Acknowledgements are not stored: each call goes through the queue's received texts again and
  // collects the "messageId" of those with "ack" true. The texts are read before the requests, so
  // a request sent and acknowledged in between shows as unacknowledged until the next call.
  std::vector<SentRequest> requests() const {
    std::vector<std::string> acknowledged;
    for (const auto& text : queue_.received_texts()) {
      const auto ack = parse_object(text);
      if (ack && ack->value("ack", false)) acknowledged.push_back(string_at(*ack, "messageId"));
    }
    std::lock_guard lock(mutex_);
    // The flags are set on a copy; requests_ itself is not updated.
    std::vector<SentRequest> sent = requests_;
    for (auto& request : sent)
      request.acknowledged =
          std::ranges::find(acknowledged, request.message_id) != acknowledged.end();
    return sent;
  }

  std::vector<Build> builds() const {
    std::lock_guard lock(mutex_);
    std::vector<Build> all;
    for (const auto& [id, build] : builds_) all.push_back(build);
    return all;
  }

  std::optional<Build> build(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto found = builds_.find(id);
    if (found == builds_.end()) return std::nullopt;
    return found->second;
  }

  // `from` counts the channel's texts from 0, and one past the end gives an empty list. mutex_ is
  // not needed, as the texts belong to the channel server.
  std::vector<LogLine> program_logs(const std::string& program_id, std::size_t from) const {
    const auto texts = channels_.texts(program_channel(program_id));
    std::vector<LogLine> lines;
    for (std::size_t i = from; i < texts.size(); ++i) lines.push_back(decode_log_message(texts[i]));
    return lines;
  }

  // Adding a name again replaces the bytes behind the same URL. `bundle` finds them by comparing
  // what follows "/bundles/" in the target with this name.
  std::string add_bundle(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    bundles_[name] = std::move(bytes);
    return api_.base_url() + "/bundles/" + name;
  }

  // The three servers are asked one after another, so the sum is not a picture of a single moment.
  server_support::HandshakeCount tls_handshakes() const {
    server_support::HandshakeCount count = api_.handshakes();
    count += queue_.handshakes();
    count += channels_.handshakes();
    return count;
  }

  // The mode is looked at only in `authenticate`: agents already known can go on with their other
  // calls while new authentications are refused.
  void set_authentication(AuthenticationMode mode) {
    std::lock_guard lock(mutex_);
    authentication_ = mode;
  }

  void drop_queue_connections() { queue_.drop_connections(); }
  void silence_queue() { queue_.go_silent(); }

  // set_pings affects only connections that start later, so the open ones are dropped to make the
  // change take hold. It must come first: an agent that reconnected between the two steps would
  // otherwise still get the old treatment. While a channel is silent its texts are not recorded,
  // so program_logs gains no lines.
  void silence_channel(const std::string& program_id, bool silent) {
    const std::string channel = program_channel(program_id);
    channels_.set_pings(channel, silent ? ChannelPings::Ignore : ChannelPings::Answer);
    channels_.drop_connections(channel);
  }

 private:
  using Handler = std::function<HttpReply(Agent&, const HttpExchange&)>;

  // A call under "/agent/authenticated/": its identity headers must name an agent that has
  // authenticated, with its secret.
  void authenticated(const std::string& method, const std::string& path, Handler handler) {
    api_.on(method, "/agent/authenticated/" + path,
            [this, handler = std::move(handler)](const HttpExchange& exchange) {
              const auto header = [&exchange](const char* name) {
                const auto found = exchange.headers.find(name);
                return found == exchange.headers.end() ? std::string() : found->second;
              };
              // Held until the handler returns, so its Agent& stays valid and handlers may change
              // the maps. They must not lock mutex_ again, as std::mutex is not recursive.
              std::lock_guard lock(mutex_);
              // A missing header reads as "", which matches no agent because `authenticate`
              // refuses empty ids. An unknown id and a wrong secret get the same answer.
              const auto found = agents_.find(header("agent-id"));
              if (found == agents_.end() || found->second.secret != header("agent-secret"))
                return refusal(401, kUnknownAgent);
              return handler(found->second, exchange);
            });
  }

  // The first call for an id creates the agent; later ones must show the same secret, and they
  // keep the channel and token already given out.
  HttpReply authenticate(const HttpExchange& exchange) {
    std::lock_guard lock(mutex_);
    if (authentication_ == AuthenticationMode::Refuse)
      return refusal(401, "the local cloud refuses every agent for now");
    // The waiting is left to the server through `delay`. Sleeping here would keep mutex_ locked
    // and hold up all other calls.
    if (authentication_ == AuthenticationMode::Silent)
      return {.status = 503, .delay = std::chrono::minutes(1)};
    const auto body = parse_object(exchange.body);
    if (!body) return refusal(400, "the body is not a JSON object");
    const std::string id = string_at(*body, "agentId");
    const std::string secret = string_at(*body, "agentSecret");
    if (id.empty() || secret.empty()) return refusal(400, "agentId and agentSecret are required");
    // try_emplace leaves an existing agent untouched, and `added` tells the two cases apart.
    auto [entry, added] = agents_.try_emplace(id);
    Agent& agent = entry->second;
    if (added) {
      // The first secret an agent shows is its secret from then on.
      agent.secret = secret;
      agent.token = server_support::random_hex(16);
      agent.view.id = id;
      // The size already counts the new entry, so the first agent gets "c2c-1" and the second
      // "c2c-2". Agents are never erased, so no number is given twice.
      agent.view.channel = fmt::format("c2c-{}", agents_.size());
    } else if (agent.secret != secret) {
      return refusal(401, kUnknownAgent);
    }
    // Taken from each call anew: a field the agent leaves out this time becomes empty.
    agent.view.version = string_at(*body, "agentVersion");
    agent.view.architecture = string_at(*body, "architecture");
    agent.view.operating_system = string_at(*body, "operatingSystem");
    agent.view.last_authenticated = Clock::now();
    ++agent.view.authentications;
    return json_reply(200, {{"commandAndControlChannel",
                             {{"channel", agent.view.channel}, {"token", agent.token}}}});
  }

  // The consumer URL carries the agent's token as a query parameter.
  unsigned check_consumer(const QueueConnectionRecord& record) const {
    std::lock_guard lock(mutex_);
    // Channel and token must belong to the same agent. The slash after the channel keeps "c2c-1"
    // from matching "/c2c-10/". 0 lets the connection through; 401 is the status of the refusal.
    for (const auto& [id, agent] : agents_) {
      if (record.target.find("/" + agent.view.channel + "/") != std::string::npos &&
          record.target.find("token=" + agent.token) != std::string::npos)
        return 0;
    }
    return 401;
  }

  HttpReply grants(const Agent& agent) const {
    // An agent without programs must get "[]"; a default json would be sent as "null".
    json list = json::array();
    for (const auto& program : agent.view.programs) {
      const std::string channel = program_channel(program.id);
      // channels_.url gives a URL without a query, so the token can start one with "?".
      list.push_back({{"url", channels_.url(channel) + "?token=" + agent.token},
                      {"channelName", channel},
                      {"channelType", {{"type", kProgramLogChannel}, {"programId", program.id}}}});
    }
    return json_reply(200, list);
  }

  HttpReply bundle(const HttpExchange& exchange) {
    constexpr std::string_view prefix = "/bundles/";
    if (exchange.method == "GET" && exchange.target.starts_with(prefix)) {
      // The bytes are copied into the reply under the lock, so add_bundle can replace the bundle
      // meanwhile.
      std::lock_guard lock(mutex_);
      const auto found = bundles_.find(exchange.target.substr(prefix.size()));
      if (found != bundles_.end())
        return {.body = found->second, .headers = {{"Content-Type", "application/zip"}}};
    }
    return refusal(404, "no such resource");
  }

  // A deployment's program and build, from the manifest it carries.
  static tl::expected<DeviceProgram, std::string> deployment_program(const json& manifest) {
    // On a value that is not an object, find gives end(). A request without "data", which comes
    // here as null, therefore ends in the error below and not in an exception.
    const auto program = manifest.find("program");
    if (!manifest.is_object() || program == manifest.end() || !program->is_object() ||
        string_at(*program, "id").empty() || string_at(manifest, "buildId").empty())
      return tl::unexpected(
          std::string("a deployment's data needs \"buildId\" and \"program\" with an \"id\""));
    return DeviceProgram{.id = string_at(*program, "id"), .name = string_at(*program, "name")};
  }

  static std::string wireguard_config() {
    return fmt::format(
        "[Interface]\nPrivateKey = {}\nAddress = 10.99.0.2/32\n\n[Peer]\nPublicKey = {}\n"
        "Endpoint = 127.0.0.1:51820\nAllowedIPs = 10.99.0.0/24\n",
        random_key(), random_key());
  }

  // Called with the lock held.
  Build& build_of(const std::string& id) {
    // An unknown id creates a "running" build without a program id, so log lines and status
    // changes are accepted for builds that no deployment announced. The reference stays valid
    // while other builds are added, since std::map does not move its entries.
    auto [entry, added] = builds_.try_emplace(id);
    if (added) entry->second = {.id = id, .status = "running"};
    return entry->second;
  }

  // Connections are matched to the agent by the channel in their target. Each match counts, open
  // or not, while queue_open needs just one that is open: one closed and one open give a count of
  // 2 and true.
  static AgentView view_of(const Agent& agent,
                           const std::vector<QueueConnectionRecord>& connections) {
    AgentView view = agent.view;
    for (const auto& connection : connections) {
      if (connection.target.find("/" + view.channel + "/") == std::string::npos) continue;
      ++view.queue_connections;
      view.queue_open = view.queue_open || connection.open;
    }
    return view;
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, Agent> agents_;
  std::map<std::string, Build> builds_;
  std::map<std::string, std::string> bundles_;
  std::vector<SentRequest> requests_;
  std::size_t sent_ = 0;
  AuthenticationMode authentication_ = AuthenticationMode::Accept;

  Authority authority_;
  ServerIdentity identity_;
  // The servers last: they go first, while what their handlers use still exists.
  ApiServer api_;
  QueueServer queue_;
  ChannelServer channels_;
};

LocalCloud::LocalCloud(Ports ports) : state_(std::make_unique<State>(ports)) {}
// Defined here because unique_ptr can only delete State where the class is complete.
LocalCloud::~LocalCloud() = default;

std::string LocalCloud::api_url() const {
  return state_->api_url();
}
std::string LocalCloud::queue_url() const {
  return state_->queue_url();
}
std::string LocalCloud::channels_url() const {
  return state_->channels_url();
}
std::string LocalCloud::ca_pem() const {
  return state_->ca_pem();
}
std::vector<AgentView> LocalCloud::agents() const {
  return state_->agents();
}
std::optional<AgentView> LocalCloud::agent(const std::string& id) const {
  return state_->agent(id);
}
tl::expected<std::string, std::string> LocalCloud::send(json request, const std::string& agent_id) {
  return state_->send(std::move(request), agent_id);
}
std::vector<SentRequest> LocalCloud::requests() const {
  return state_->requests();
}
std::vector<Build> LocalCloud::builds() const {
  return state_->builds();
}
std::optional<Build> LocalCloud::build(const std::string& id) const {
  return state_->build(id);
}
std::vector<LogLine> LocalCloud::program_logs(const std::string& program_id,
                                              std::size_t from) const {
  return state_->program_logs(program_id, from);
}
std::string LocalCloud::add_bundle(const std::string& name, std::string bytes) {
  return state_->add_bundle(name, std::move(bytes));
}
server_support::HandshakeCount LocalCloud::tls_handshakes() const {
  return state_->tls_handshakes();
}

void LocalCloud::set_authentication(AuthenticationMode mode) {
  state_->set_authentication(mode);
}
void LocalCloud::drop_queue_connections() {
  state_->drop_queue_connections();
}
void LocalCloud::silence_queue() {
  state_->silence_queue();
}
void LocalCloud::silence_channel(const std::string& program_id, bool silent) {
  state_->silence_channel(program_id, silent);
}

// The JSON library finds these overloads by the argument's namespace, so they must stay in
// vendari::cloud. They also serve vectors of these types, as in "programs" and "lines" below.
void to_json(json& out, const DeviceProgram& program) {
  out = {{"id", program.id}, {"name", program.name}, {"hardRealtime", program.hard_realtime}};
}

void to_json(json& out, const AgentView& agent) {
  // The age is worked out at the moment of conversion and cut to whole seconds: 59.9 seconds give
  // 59.
  const auto seconds_ago =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - agent.last_authenticated);
  out = {{"id", agent.id},
         {"version", agent.version},
         {"architecture", agent.architecture},
         {"operatingSystem", agent.operating_system},
         {"authentications", agent.authentications},
         {"secondsSinceAuthentication", seconds_ago.count()},
         {"channel", agent.channel},
         {"queueConnections", agent.queue_connections},
         {"queueOpen", agent.queue_open},
         {"programs", agent.programs},
         {"programReport", agent.program_report},
         {"localState", agent.local_state},
         {"relayNotices", agent.relay_notices}};
}

void to_json(json& out, const BuildLine& line) {
  out = {{"type", line.type}, {"message", line.message}};
}

void to_json(json& out, const Build& build) {
  out = {{"id", build.id},
         {"programId", build.program_id},
         {"status", build.status},
         {"lines", build.lines}};
}

void to_json(json& out, const SentRequest& request) {
  out = {{"messageId", request.message_id},
         {"agentId", request.agent_id},
         {"request", request.request},
         {"acknowledged", request.acknowledged}};
}

// "createdAt" is present in every line, as null when unset, while "undecodable" appears only on a
// line that failed to decode, whose "body" is then empty.
void to_json(json& out, const LogLine& line) {
  out = {{"body", line.body},
         {"createdAt", line.created_at ? json(*line.created_at) : json(nullptr)}};
  if (!line.undecodable.empty()) out["undecodable"] = line.undecodable;
}

}  // namespace vendari::cloud
