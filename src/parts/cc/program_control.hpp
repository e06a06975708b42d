#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "parts/cc/cc_global.hpp"
#include "parts/net.hpp"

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

// Each request builds its own engine client; the container operations clear
// `shared.program_logs_current`, so log streaming picks up the change.
net::awaitable<void> handle_start_program_message(nlohmann::json data, cc_global::Shared shared);
net::awaitable<void> handle_stop_program_message(nlohmann::json data, cc_global::Shared shared);
net::awaitable<void> handle_remove_program_message(nlohmann::json data, cc_global::Shared shared);

}  // namespace vendari::parts::cc::program_control
