#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "parts/api.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "parts/deploy/engine_client.hpp"
#include "parts/net.hpp"
#include "parts/runtime.hpp"
#include "parts/runtime/clock.hpp"

// The program state check: the cloud's list of the device's programs against the containers
// on the local engine, reported to the cloud. It only reports; it never changes a container.
namespace vendari::parts::cc::program_state {

// One row of the report.
struct ProgramOverview {
  std::string id;
  std::string name;   // the cloud's display name, never the container's
  std::string state;  // the engine's word, or "not-deployed"
  std::optional<std::int64_t> created_at;

  friend bool operator==(const ProgramOverview&, const ProgramOverview&) = default;
};

struct ProgramOverviewResponse {
  std::vector<ProgramOverview> programs;

  // Compact, keys in the order id, name, state, createdAt.
  std::string to_json() const;
};

// One row per remote program, in the remote order: the state of the container named exactly
// after it, or "not-deployed" with no creation time.
std::vector<ProgramOverview> compare_program_state(
    const std::vector<api::DeviceProgram>& remote,
    const std::map<std::string, deploy::docker_manager::ProgramStatus>& local);

// What a check needs; each check builds its own engine client.
struct ProgramStateContext {
  api::AgentApi* api = nullptr;
  runtime::BlockingExecutor blocking;
  deploy::engine_client::EngineClientFactory engine;
  runtime::Clock* clock = nullptr;
};

// The whole check, report included. Failures are logged, never returned.
net::awaitable<void> send_local_program_state_to_cloud(ProgramStateContext context);

// Posts the report. False when it was not accepted (logged unless the cloud was unreachable).
net::awaitable<bool> push_local_programs_state_to_cloud(api::AgentApi& api,
                                                        ProgramOverviewResponse report);

}  // namespace vendari::parts::cc::program_state
