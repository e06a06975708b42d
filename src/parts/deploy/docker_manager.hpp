#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parts/deploy/engine_client.hpp"
#include "parts/net.hpp"
#include "parts/runtime.hpp"
#include "parts/runtime/async_mutex.hpp"
#include "parts/runtime/clock.hpp"

// The agent's operations on the local container engine. Every program runs in exactly one
// container named after the program's identifier, and is found by that name, never by the
// engine's id.
namespace vendari::parts::deploy::docker_manager {

using engine_client::EngineResult;

struct ProgramStatus {
  std::optional<std::int64_t> created;  // seconds since the epoch, as the engine reports it
  std::string name;                     // first name without its leading "/": the program id
  std::string state;                    // the engine's own word: "running", "exited", ...
};

// Every container, stopped ones included, keyed by its first name without leading "/"; of two
// containers with the same key the engine's first wins. Needs nothing but the engine, so a
// caller that only lists builds no manager.
net::awaitable<EngineResult<std::map<std::string, ProgramStatus>>> list_program_containers(
    engine_client::EngineClient& engine);

// Asks the engine every time and keeps nothing, so an engine restart leaves no stale view.
// Start, stop and removal clear `program_logs_current` before they act, so the program-logs
// task is restarted and sees the change; the flag is held only for that moment.
class DockerManager {
 public:
  // `positions_dir` holds the programs' log positions, which are read and written on
  // `blocking`; `removal_pause` is waited before a removal.
  DockerManager(engine_client::EngineClient& engine, runtime::Clock& clock,
                std::filesystem::path positions_dir, std::chrono::milliseconds removal_pause,
                runtime::BlockingExecutor blocking);

  // `list_program_containers` with this manager's engine.
  net::awaitable<EngineResult<std::map<std::string, ProgramStatus>>> list_containers();

  // Pulls `registry_prefix` followed directly by `image_name`, with the credentials, for which
  // the prefix is also the server address.
  net::awaitable<EngineResult<void>> pull_image(std::string image_name, std::string registry_prefix,
                                                std::string username, std::string password);

  // Kills and removes the program's container after the removal pause. No container is no
  // error.
  net::awaitable<EngineResult<void>> remove_container(std::string program_id,
                                                      runtime::SharedFlag program_logs_current);

  // Asks the engine to stop the program's container, if there is one; the outcome is not
  // looked at.
  net::awaitable<void> stop_container(std::string program_id,
                                      runtime::SharedFlag program_logs_current);

  // Starts the program's container, if there is one, and moves its log position to now. A
  // refused start is logged and leaves the position where it was.
  net::awaitable<void> start_container(std::string program_id,
                                       runtime::SharedFlag program_logs_current);

 private:
  // Whether the program has a container; an error line and nothing when the engine cannot
  // list its containers.
  net::awaitable<EngineResult<bool>> has_container(const std::string& program_id);

  engine_client::EngineClient& engine_;
  runtime::Clock& clock_;
  std::filesystem::path positions_dir_;
  std::chrono::milliseconds removal_pause_;
  runtime::BlockingExecutor blocking_;
};

// Whether a container listed with `names` belongs to the program: one of its names is "/"
// followed by the identifier, byte for byte.
bool belongs_to(const std::vector<std::string>& names, std::string_view program_id);

}  // namespace vendari::parts::deploy::docker_manager
