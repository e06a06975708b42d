#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "parts/deploy/engine_client.hpp"
#include "parts/deploy/log_stream.hpp"
#include "parts/net.hpp"

// The container engine calls the agent makes, with the engine's success rule applied once: a
// 2xx, 101 or 304 status is success (304: a container that already runs, or is already
// stopped); any other status is an error carrying the status and the engine's `message`.
// Containers are always named, never addressed by the engine's id.
namespace vendari::parts::deploy::engine_api {

using engine_client::EngineClient;
using engine_client::EngineResult;

// One container as the engine lists it.
struct ContainerSummary {
  std::string id;
  std::vector<std::string> names;       // as reported, each with its leading "/"
  std::optional<std::int64_t> created;  // seconds since the Unix epoch
  std::string state;                    // "running", "exited", "created", ...
  std::map<std::string, std::string> labels;
};

struct RegistryCredentials {
  std::string username;
  std::string password;
  std::string server_address;
};

bool is_success_status(unsigned status);

// `all` includes stopped containers. Entries without names or state are left out, with a
// warning naming them.
net::awaitable<EngineResult<std::vector<ContainerSummary>>> list_containers(EngineClient& engine,
                                                                            bool all);

// Pulls `reference` (no separate tag, no platform) with the credentials, reading the engine's
// progress to its end without holding it. A failure the engine reports inside the progress (it
// answers 200 and then says "unauthorized") is an error like any other.
net::awaitable<EngineResult<void>> create_image(EngineClient& engine, std::string reference,
                                                RegistryCredentials credentials);

// The progress of a pull, one JSON object per line, read from pieces of any size; only the line
// being read is held. Each call gives nothing while all is well, or the failure: one the engine
// reports inside the progress, or a message that is not progress. After a failure the rest of
// the stream means nothing.
class PullProgress {
 public:
  std::optional<engine_client::EngineError> feed(std::string_view bytes);
  // At the end of the stream, for a last line without its line break.
  std::optional<engine_client::EngineError> finish();

 private:
  std::string line_;
};

// The engine's container list: the containers it describes well enough to be used, in the
// engine's order, or an error when the reply is not a list.
EngineResult<std::vector<ContainerSummary>> decode_container_list(const nlohmann::json& listing);

// Creates the container `name` from `config`; its id.
net::awaitable<EngineResult<std::string>> create_container(EngineClient& engine, std::string name,
                                                           const nlohmann::json& config);
net::awaitable<EngineResult<void>> start_container(EngineClient& engine, std::string name);
// Without a time limit of our own: the engine's grace period applies.
net::awaitable<EngineResult<void>> stop_container(EngineClient& engine, std::string name);
// Forced (a running container is killed), volumes and links kept.
net::awaitable<EngineResult<void>> remove_container(EngineClient& engine, std::string name);

struct ContainerInspection {
  bool running = false;  // State.Running, false when absent
};
net::awaitable<EngineResult<ContainerInspection>> inspect_container(EngineClient& engine,
                                                                    std::string name);

// Follows the container's stdout and stderr with timestamps, from `since` (seconds since the
// Unix epoch) on.
net::awaitable<EngineResult<log_stream::LogStream>> follow_logs(EngineClient& engine,
                                                                std::string name,
                                                                std::int64_t since);

}  // namespace vendari::parts::deploy::engine_api
