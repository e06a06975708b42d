/*
 * Reports to the cloud the state of each program it has assigned to the device. The local
 * container list and the cloud's program list are joined by program id, written as JSON and
 * posted. This happens on request through handle_request_program_overview_message(), and
 * periodically through send_program_state_to_cloud(), which skips its turn unless the mode is
 * online. If either list cannot be fetched, no report is sent.
 */
#include "parts/cc/program_state.hpp"

#include <functional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "parts/errors.hpp"
#include "parts/logging.hpp"

namespace vendari::parts::cc::program_state {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::cc::program_state");
  return instance;
}

}  // namespace

std::string ProgramOverviewResponse::to_json() const {
  // ordered_json keeps the keys in the order written; the cloud reads them in this order.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& program : programs) {
    nlohmann::ordered_json row;
    row["id"] = program.id;
    row["name"] = program.name;
    row["state"] = program.state;
    // A program without a creation time still gets the key, with a JSON null as its value.
    row["createdAt"] = program.created_at ? nlohmann::ordered_json(*program.created_at) : nullptr;
    rows.push_back(std::move(row));
  }
  nlohmann::ordered_json body;
  body["programs"] = std::move(rows);
  // Indent -1 gives compact output on one line. The replace handler puts U+FFFD in place of
  // invalid UTF-8, where the default handler would throw and lose the whole report over one bad
  // name.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The remote list decides the rows and their order. With remote programs a and b and local
// containers b and c, the result is a as "not-deployed", then b with its container's state and
// creation time; c is left out.
std::vector<ProgramOverview> compare_program_state(
    const std::vector<api::DeviceProgram>& remote,
    const std::map<std::string, deploy::docker_manager::ProgramStatus>& local) {
  std::vector<ProgramOverview> rows;
  rows.reserve(remote.size());
  for (const auto& program : remote) {
    const auto container = local.find(program.id);
    if (container == local.end()) {
      rows.push_back(
          {.id = program.id, .name = program.name, .state = "not-deployed", .created_at = {}});
    } else {
      rows.push_back({.id = program.id,
                      .name = program.name,
                      .state = container->second.state,
                      .created_at = container->second.created});
    }
  }
  return rows;
}

net::awaitable<void> send_local_program_state_to_cloud(cc_global::Shared shared) {
  std::map<std::string, deploy::docker_manager::ProgramStatus> containers;
  {
    // The engine client lives only in this block, so it is released before the requests to the
    // cloud begin; the list is moved out to outlast it.
    const auto engine = shared.engine();
    auto listed = co_await deploy::docker_manager::list_program_containers(*engine);
    if (!listed) {
      // Reporting every program as not deployed would tell the cloud something nobody saw.
      logger()->error(
          "Could not list the local containers, so didn't check local program state: {}",
          deploy::engine_client::to_string(listed.error()));
      co_return;
    }
    containers = std::move(*listed);
  }

  const auto remote = co_await shared.api.get_device_programs();
  if (!remote) {
    logger()->error("Could not get remote state, so didn't check local program state.");
    co_return;
  }
  // With no programs assigned there would be no rows, so nothing is posted, even if local
  // containers exist.
  if (remote->programs.empty()) co_return;
  ProgramOverviewResponse report{.programs = compare_program_state(remote->programs, containers)};
  (void)co_await push_local_programs_state_to_cloud(shared.api, std::move(report));
}

net::awaitable<void> handle_request_program_overview_message(cc_global::Shared shared) {
  co_await send_local_program_state_to_cloud(shared);
}

net::awaitable<void> send_program_state_to_cloud(cc_global::Shared shared) {
  // The lambda refers to this coroutine's own shared parameter. That stays valid because the
  // coroutine frame lives on while runtime::every() is awaited below.
  std::function<net::awaitable<void>()> tick = [&]() -> net::awaitable<void> {
    auto mode = co_await shared.connection_mode->lock();
    const bool online = *mode == cc_global::ConnectionMode::Online;
    // Released before the check: a check may take long, and the online-state check must be
    // free to change the mode meanwhile.
    mode.unlock();
    if (online) co_await handle_request_program_overview_message(shared);
  };
  co_await runtime::every(shared.clock, shared.settings.timings.program_state_period,
                          std::move(tick));
}

net::awaitable<bool> push_local_programs_state_to_cloud(api::AgentApi& api,
                                                        ProgramOverviewResponse report) {
  // Named first: see the note on temporaries in parts/net.hpp.
  std::string path = "/agent/authenticated/programs/report-status";
  std::optional<std::string> body = report.to_json();
  const auto reply = co_await api.send_authenticated(network::http_client::Method::Post,
                                                     std::move(path), std::move(body));
  // No reply at all returns false without a log line here; a reply with a status other than 200,
  // even another 2xx such as 204, counts as a failure and is logged with its body.
  if (!reply) co_return false;
  if (reply->status == 200) co_return true;
  logger()->error("{}. {}", errors::error_line(errors::ErrorCode::CannotNotifyLocalState),
                  reply->body);
  co_return false;
}

}  // namespace vendari::parts::cc::program_state
