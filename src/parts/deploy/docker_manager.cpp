/*
 * Drives the local container engine for the agent through the calls of engine_api and adds what
 * those lack: finding a program's container by name, log lines, a repeated removal and the log
 * position. Removal, stop and start share one path: the containers are listed anew, nothing more
 * happens when the listing fails or holds no match, then the program-logs flag is cleared, and
 * after that the engine is asked to act. Start goes on to move the stored log position, on the
 * blocking executor, once the engine has accepted the start.
 */
#include "parts/deploy/docker_manager.hpp"

#include <utility>

#include "parts/deploy/engine_api.hpp"
#include "parts/log_positions.hpp"
#include "parts/logging.hpp"

namespace vendari::parts::deploy::docker_manager {
namespace {

using engine_client::EngineError;
using engine_client::EngineErrorKind;

// Forced removals of one container before its failure is reported.
constexpr int kRemovalAttempts = 3;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::deploy::docker_manager");
  return instance;
}

// The lock lives in this coroutine's frame and is released when it finishes, so a caller that
// awaits it holds no lock during the pause or the engine call that follows.
net::awaitable<void> clear_flag(const runtime::SharedFlag& program_logs_current) {
  auto current = co_await program_logs_current->lock();
  *current = false;
}

// Now, as microseconds since the Unix epoch in decimal: the form of a stored log position.
std::string position_of(std::chrono::system_clock::time_point now) {
  // The cast drops any fraction of a microsecond: 1.5 seconds after the epoch gives "1500000".
  return std::to_string(
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
}

}  // namespace

bool belongs_to(const std::vector<std::string>& names, std::string_view program_id) {
  for (const auto& name : names) {
    // The length test comes first, and it also keeps front() off an empty name, since the required
    // size is at least 1. For the program "abc" it accepts "/abc" and turns down "/abcd", "abc"
    // and "/x/abc".
    if (name.size() == program_id.size() + 1 && name.front() == '/' &&
        std::string_view(name).substr(1) == program_id) {
      return true;
    }
  }
  return false;
}

DockerManager::DockerManager(engine_client::EngineClient& engine, runtime::Clock& clock,
                             std::filesystem::path positions_dir,
                             std::chrono::milliseconds removal_pause,
                             runtime::BlockingExecutor blocking)
    : engine_(engine),
      clock_(clock),
      positions_dir_(std::move(positions_dir)),
      removal_pause_(removal_pause),
      blocking_(std::move(blocking)) {}

net::awaitable<EngineResult<std::map<std::string, ProgramStatus>>>
DockerManager::list_containers() {
  return list_program_containers(engine_);
}

net::awaitable<EngineResult<std::map<std::string, ProgramStatus>>> list_program_containers(
    engine_client::EngineClient& engine) {
  using Result = EngineResult<std::map<std::string, ProgramStatus>>;
  auto containers = co_await engine_api::list_containers(engine, true);
  if (!containers) co_return Result(tl::unexpect, std::move(containers.error()));
  std::map<std::string, ProgramStatus> programs;
  for (auto& container : *containers) {
    // Taking front() is sound because decode_container leaves out any entry whose name list is
    // empty. The view points into container.names, which is not moved from here, so it stays valid
    // while the state is moved out.
    std::string_view name = container.names.front();
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    // try_emplace keeps the first container of a name.
    programs.try_emplace(std::string(name), ProgramStatus{.created = container.created,
                                                          .name = std::string(name),
                                                          .state = std::move(container.state)});
  }
  co_return programs;
}

net::awaitable<EngineResult<bool>> DockerManager::has_container(const std::string& program_id) {
  using Result = EngineResult<bool>;
  auto containers = co_await engine_api::list_containers(engine_, true);
  if (!containers) {
    logger()->error(
        "Cannot look for the container of program {}: the engine did not list its containers: {}",
        logging::printable(program_id), engine_client::to_string(containers.error()));
    co_return Result(tl::unexpect, std::move(containers.error()));
  }
  // Looks at all names of a container, whereas list_program_containers keys on the first one only,
  // so a container found here may stand under another key there.
  for (const auto& container : *containers) {
    if (belongs_to(container.names, program_id)) co_return true;
  }
  co_return false;
}

net::awaitable<EngineResult<void>> DockerManager::pull_image(std::string image_name,
                                                             std::string registry_prefix,
                                                             std::string username,
                                                             std::string password) {
  using Result = EngineResult<void>;
  // Built before registry_prefix is moved into the credentials below. No separator is put in
  // between, so the prefix has to bring its own slash: "host/" and "app:1" give "host/app:1".
  std::string reference = registry_prefix + image_name;
  logger()->info("Attempting to pull image: {}", logging::printable(image_name));
  engine_api::RegistryCredentials credentials{.username = std::move(username),
                                              .password = std::move(password),
                                              .server_address = std::move(registry_prefix)};
  auto pulled =
      co_await engine_api::create_image(engine_, std::move(reference), std::move(credentials));
  if (pulled) {
    logger()->info("Successfully pulled image: {}", logging::printable(image_name));
    co_return Result();
  }
  // Only an error of kind Status is logged with a number; a transport failure, or one reported
  // within the progress stream, goes to the other branch.
  const EngineError& error = pulled.error();
  if (error.kind == EngineErrorKind::Status) {
    logger()->error("Failed to pull image: {}. Server responded with status code {}: {}",
                    logging::printable(image_name), error.status.value_or(0), error.message);
  } else {
    logger()->error("Unexpected error while pulling image {}: {}", logging::printable(image_name),
                    engine_client::to_string(error));
  }
  co_return pulled;
}

net::awaitable<EngineResult<void>> DockerManager::remove_container(
    std::string program_id, runtime::SharedFlag program_logs_current) {
  using Result = EngineResult<void>;
  logger()->info("Attempting to remove container {}.", logging::printable(program_id));
  const auto exists = co_await has_container(program_id);
  // has_container has already logged this failure, so it is passed on without a second line. An
  // unknown answer is not taken as "no container", which would report a removal that never took
  // place.
  if (!exists) co_return Result(tl::unexpect, exists.error());
  if (!*exists) {
    logger()->info("No container with name {} found.", logging::printable(program_id));
    co_return Result();
  }
  logger()->info("Container with name {} exists, starting removal.",
                 logging::printable(program_id));
  co_await clear_flag(program_logs_current);

  // The cast to seconds truncates for the log line alone: a pause of 1500 ms is shown as 1 but
  // waited in full.
  logger()->info("Mandatory sleep of {} seconds",
                 std::chrono::duration_cast<std::chrono::seconds>(removal_pause_).count());
  co_await clock_.sleep_for(removal_pause_);

  // The engine now and then fails to kill a container that its restart policy is restarting at
  // that moment (status 500, "container state improper"); asked again at once, it succeeds.
  auto removed = co_await engine_api::remove_container(engine_, program_id);
  // The call above counts as attempt 1, so with kRemovalAttempts at 3 at most two more follow.
  // Only status 500 is repeated; an error without a status compares unequal to 500 and ends the
  // loop at once, as does any other status.
  for (int attempt = 1; !removed && removed.error().status == 500u && attempt < kRemovalAttempts;
       ++attempt) {
    removed = co_await engine_api::remove_container(engine_, program_id);
  }
  if (removed) {
    logger()->info("Successfully removed container {}.", logging::printable(program_id));
  } else {
    logger()->error("Failed to remove container {}.", logging::printable(program_id));
  }
  co_return removed;
}

net::awaitable<void> DockerManager::stop_container(std::string program_id,
                                                   runtime::SharedFlag program_logs_current) {
  const auto exists = co_await has_container(program_id);
  // A failed listing and a missing container both end here with the flag untouched; the caller
  // cannot tell them apart, and only the first leaves an error line, from has_container.
  if (!exists || !*exists) co_return;
  co_await clear_flag(program_logs_current);
  logger()->info("Container with name {} exists, stopping.", logging::printable(program_id));
  // A failed stop is not reported: the cloud sees the state in the next program report.
  (void)co_await engine_api::stop_container(engine_, program_id);
}

net::awaitable<void> DockerManager::start_container(std::string program_id,
                                                    runtime::SharedFlag program_logs_current) {
  const auto exists = co_await has_container(program_id);
  if (!exists || !*exists) co_return;
  co_await clear_flag(program_logs_current);
  logger()->info("Container with name {} exists, starting.", logging::printable(program_id));
  const auto started = co_await engine_api::start_container(engine_, program_id);
  // Returning here keeps the stored position, so output not yet sent from an earlier run is not
  // skipped on account of a start that did not happen.
  if (!started) {
    logger()->error("Failed to start container {}: {}", logging::printable(program_id),
                    engine_client::to_string(started.error()));
    co_return;
  }

  // Log tailing resumes from the start: what the container wrote before is not sent again, and
  // a freeze left by a channel that went quiet no longer holds the position back. The file is
  // read and flushed to disk on the blocking pool, never on an I/O thread.
  auto move_position = [positions_dir = positions_dir_, program_id,
                        position = position_of(clock_.system_now())] {
    // The position was fixed when the lambda was built, so time spent waiting for a pool thread
    // does not push it further on. The lambda owns copies of the directory and the id and touches
    // no member of the manager from the pool thread.
    const auto saved = log_positions::modify_log_positions(
        positions_dir, program_id, [&](log_positions::LogPositions& positions) {
          positions.last_position[program_id] = {position};
          positions.refresh_tailing = false;
          return true;
        });
    // The container is already running at this point, so a failed save is only noted at debug
    // level and does not undo or fail the start.
    if (!saved) {
      logger()->debug("Error saving log positions for program {}: {}",
                      logging::printable(program_id), saved.error());
    }
  };
  // Awaited rather than left running, so the position has been dealt with by the time
  // start_container returns to its caller.
  co_await runtime::run_blocking(blocking_, std::move(move_position));
}

}  // namespace vendari::parts::deploy::docker_manager
