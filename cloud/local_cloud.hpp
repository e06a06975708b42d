#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "cloud/server_support.hpp"

// The cloud as one process on this machine: the REST API, the message queue's consumer
// endpoint and the log channels' servers on 127.0.0.1, with a certificate authority made at
// start. It keeps what the agents told it and sends them requests; tests, the demo and the
// control interface (cloud/control) look at it and script its failures.
namespace vendari::cloud {

// Port 0 takes any free port.
struct Ports {
  std::uint16_t api = 0;       // HTTPS: the REST API and the bundles
  std::uint16_t queue = 0;     // WSS: the queue's consumer endpoint
  std::uint16_t channels = 0;  // WSS: the log channels
};

using Clock = std::chrono::system_clock;

struct DeviceProgram {
  std::string id;
  std::string name;
  bool hard_realtime = false;
};

struct AgentView {
  std::string id;
  std::string version;  // as the last authentication gave them
  std::string architecture;
  std::string operating_system;
  std::size_t authentications = 0;
  Clock::time_point last_authenticated;
  std::string channel;                  // its command-and-control channel
  std::size_t queue_connections = 0;    // consumer connections opened over time
  bool queue_open = false;              // one of them is open now
  std::vector<DeviceProgram> programs;  // what the cloud has deployed to it
  nlohmann::json program_report;        // the newest program state report; null before the first
  nlohmann::json local_state;           // the newest routing table report; null before the first
  std::size_t relay_notices = 0;        // WireGuard refreshes reported done
};

struct BuildLine {
  std::string type;     // "info" or "error"
  std::string message;  // as the agent sent it
};

struct Build {
  std::string id;
  std::string program_id;
  std::string status;  // "running", then "failed" or "completed"
  std::vector<BuildLine> lines;
};

struct SentRequest {
  std::string message_id;
  std::string agent_id;
  nlohmann::json request;  // {"type": ..., "data": ...}
  bool acknowledged = false;
};

// One message of a program's log channel, its payload decoded.
struct LogLine {
  std::string body;
  std::optional<std::int64_t> created_at;  // nanoseconds since the epoch
  std::string undecodable;  // the message as received when it is not a log message, else empty
};

enum class AuthenticationMode {
  Accept,
  Refuse,  // answers 401
  Silent,  // keeps the request unanswered for a minute
};

class LocalCloud {
 public:
  explicit LocalCloud(Ports ports = {});
  LocalCloud(const LocalCloud&) = delete;
  LocalCloud& operator=(const LocalCloud&) = delete;
  ~LocalCloud();

  std::string api_url() const;    // "https://127.0.0.1:<port>"
  std::string queue_url() const;  // the consumer base the agent is built with
  std::string channels_url() const;
  std::string ca_pem() const;  // the authority that agents must trust (SSL_CERT_FILE)

  std::vector<AgentView> agents() const;
  std::optional<AgentView> agent(const std::string& id) const;

  // Publishes `request` ({"type": ..., "data": ...}) on the command-and-control channel of
  // `agent_id`, or of the only agent that has authenticated when it is empty; gives the
  // message's id. A deployment adds its program to the agent's programs and opens its build; a
  // removal takes the program off them.
  tl::expected<std::string, std::string> send(nlohmann::json request,
                                              const std::string& agent_id = {});
  std::vector<SentRequest> requests() const;

  std::vector<Build> builds() const;
  std::optional<Build> build(const std::string& id) const;

  // The messages of a program's log channel from the `from`th on (all agents' connections).
  std::vector<LogLine> program_logs(const std::string& program_id, std::size_t from = 0) const;

  // Serves `bytes` at the URL it gives, over HTTPS on the API's port.
  std::string add_bundle(const std::string& name, std::string bytes);

  // TLS handshakes of the API, the queue and the channels so far.
  server_support::HandshakeCount tls_handshakes() const;

  // Scripted failures.
  void set_authentication(AuthenticationMode mode);
  void drop_queue_connections();  // at the TCP level
  void silence_queue();           // open connections answer nothing more, pongs included
  // While silent, a program's channel answers no ping; its open connections are dropped, so
  // that the agent's next one meets the change.
  void silence_channel(const std::string& program_id, bool silent);

 private:
  class State;
  std::unique_ptr<State> state_;
};

void to_json(nlohmann::json& out, const DeviceProgram& program);
void to_json(nlohmann::json& out, const AgentView& agent);
void to_json(nlohmann::json& out, const BuildLine& line);
void to_json(nlohmann::json& out, const Build& build);
void to_json(nlohmann::json& out, const SentRequest& request);
void to_json(nlohmann::json& out, const LogLine& line);

// The channel name and path of a program's log channel.
std::string program_channel(const std::string& program_id);

}  // namespace vendari::cloud
