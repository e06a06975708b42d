/*
 * Turns a cloud request's JSON into one container operation. Each handler takes the identifier
 * through program_id_of(), which decodes and vets it, then builds an engine client and a manager
 * on top of it for that single request. A refused request ends after its error line, before an
 * engine client is created. The shared program_logs_current flag goes along with each operation.
 */
#include "parts/cc/program_control.hpp"

#include <utility>

#include "parts/deploy/docker_manager.hpp"
#include "parts/logging.hpp"
#include "parts/manifest.hpp"

namespace vendari::parts::cc::program_control {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::cc::program_control");
  return instance;
}

// The identifier of a decodable request that can name a container, or nothing after the
// request's own error line.
std::optional<std::string> program_id_of(const nlohmann::json& data,
                                         std::string_view undecodable_line) {
  auto message = decode_program_message(data);
  if (!message) {
    logger()->error("{}", undecodable_line);
    return std::nullopt;
  }
  // Decoding proves only that the identifier is a string. This second check stands between text
  // from the cloud and a container name, and since the three handlers all come through here, none
  // of them repeats it.
  if (!manifest::is_safe_program_id(message->program_id)) {
    // Quoted as JSON, so a line break in it cannot forge a log line.
    logger()->error("The program identifier {} cannot name a container; the request is refused.",
                    nlohmann::json(message->program_id).dump());
    return std::nullopt;
  }
  return std::move(message->program_id);
}

// The manager is built from a reference to the engine client, so the caller keeps the client in a
// local declared before the manager; locals are destroyed in reverse order, and the client goes
// last.
deploy::docker_manager::DockerManager docker_manager(deploy::engine_client::EngineClient& engine,
                                                     cc_global::Shared shared) {
  return {engine, shared.clock, settings::log_positions_dir(shared.settings.paths),
          shared.settings.timings.container_removal_pause, shared.blocking};
}

}  // namespace

std::optional<ProgramMessage> decode_program_message(const nlohmann::json& data) {
  if (!data.is_object()) return std::nullopt;
  const auto id = data.find("programId");
  // The type is tested before get<std::string>(), which throws on any other type. So {"programId":
  // 7} gives nothing, while {"programId": "a", "x": 1} gives "a".
  if (id == data.end() || !id->is_string()) return std::nullopt;
  return ProgramMessage{.program_id = id->get<std::string>()};
}

net::awaitable<void> handle_start_program_message(nlohmann::json data, cc_global::Shared shared) {
  auto program_id = program_id_of(
      data, "Got an advisory to start a program but could not deserialize the request.");
  if (!program_id) co_return;
  // Logged before the operation because the identifier is moved into the manager's call below and
  // must not be read after it.
  logger()->info("Attempting to start program '{}'.", logging::printable(*program_id));
  const auto engine = shared.engine();
  auto manager = docker_manager(*engine, shared);
  co_await manager.start_container(std::move(*program_id), shared.program_logs_current);
}

net::awaitable<void> handle_stop_program_message(nlohmann::json data, cc_global::Shared shared) {
  auto program_id = program_id_of(
      data, "Got an advisory to stop a program but could not deserialize the request.");
  if (!program_id) co_return;
  logger()->info("Attempting to stop program '{}'.", logging::printable(*program_id));
  const auto engine = shared.engine();
  auto manager = docker_manager(*engine, shared);
  co_await manager.stop_container(std::move(*program_id), shared.program_logs_current);
}

net::awaitable<void> handle_remove_program_message(nlohmann::json data, cc_global::Shared shared) {
  auto program_id = program_id_of(
      data, "Got an advisory to remove a docker program but could not deserialize the request.");
  if (!program_id) co_return;
  const auto engine = shared.engine();
  auto manager = docker_manager(*engine, shared);
  // The manager logs the outcome; nothing else is done with it.
  (void)co_await manager.remove_container(std::move(*program_id), shared.program_logs_current);
}

}  // namespace vendari::parts::cc::program_control
