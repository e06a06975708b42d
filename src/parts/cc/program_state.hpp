#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "parts/api.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "parts/net.hpp"

// The program state check: the cloud's list of the device's programs against the containers
// on the local engine, reported to the cloud. It only reports; it never changes a container.
// It runs for each program overview request and periodically while the agent is online.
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

// The whole check, report included; it builds its own engine client. Failures are logged,
// never returned.
net::awaitable<void> send_local_program_state_to_cloud(cc_global::Shared shared);

// Serves a program overview request: one check, awaited to its end. The request carries
// nothing the check needs, and the mode is not looked at: the cloud asked, so it gets a report.
net::awaitable<void> handle_request_program_overview_message(cc_global::Shared shared);

// Every program state period (the first time at once), one check while the agent is online. The
// mode is read at each tick and the lock released before the check; a tick that finds the agent
// autonomous does nothing, so no report is owed for that time. A check that overruns the period
// is followed at once by the ticks it missed. Never ends.
net::awaitable<void> send_program_state_to_cloud(cc_global::Shared shared);

// Posts the report. False when it was not accepted (logged unless the cloud was unreachable).
net::awaitable<bool> push_local_programs_state_to_cloud(api::AgentApi& api,
                                                        ProgramOverviewResponse report);

}  // namespace vendari::parts::cc::program_state
