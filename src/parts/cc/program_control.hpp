#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "parts/deploy/engine_client.hpp"
#include "parts/net.hpp"
#include "parts/runtime.hpp"
#include "parts/runtime/async_mutex.hpp"
#include "parts/runtime/clock.hpp"

// The cloud's requests to start, stop or remove a program that is already on the device. Each
// applies one container operation to the program's container; the cloud learns the outcome
// from the next program report, so nothing is answered.
namespace vendari::parts::cc::program_control {

// The payload of "request:start-program", "request:stop-program" and "request:remove-program".
struct ProgramMessage {
  std::string program_id;
};

// An object with a string `programId`; other keys are skipped.
std::optional<ProgramMessage> decode_program_message(const nlohmann::json& data);

// What the handlers need besides the request; each request builds its own engine client.
struct ProgramControlContext {
  deploy::engine_client::EngineClientFactory engine;
  runtime::Clock* clock = nullptr;
  std::filesystem::path positions_dir;
  std::chrono::milliseconds removal_pause{};
  // Where the handlers' file work runs, away from the I/O threads.
  runtime::BlockingExecutor blocking;
};

net::awaitable<void> handle_start_program_message(nlohmann::json data,
                                                  ProgramControlContext context,
                                                  runtime::SharedFlag program_logs_current);
net::awaitable<void> handle_stop_program_message(nlohmann::json data, ProgramControlContext context,
                                                 runtime::SharedFlag program_logs_current);
net::awaitable<void> handle_remove_program_message(nlohmann::json data,
                                                   ProgramControlContext context,
                                                   runtime::SharedFlag program_logs_current);

}  // namespace vendari::parts::cc::program_control
