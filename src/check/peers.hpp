#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "check/outcome.hpp"
#include "parts/net.hpp"

// The checks of what the agent talks to: the container engine, the cloud's REST API and queue,
// and whoever holds the app screen's port.
namespace vendari::check::peers {

// The engine's own words about itself (`GET /version`).
struct EngineVersion {
  std::string api_version;     // "1.41"
  std::string engine_version;  // "20.10.24"
};

// The body of `GET /version`: an object with "ApiVersion" and "Version" as strings.
tl::expected<EngineVersion, std::string> decode_engine_version(std::string_view body);

// The engine's socket answers `GET /version`.
net::awaitable<Outcome> check_engine(std::filesystem::path socket, std::chrono::milliseconds limit);

// The cloud, step by step: the name look-up (of the proxy, when one applies), the connection
// (through the proxy's tunnel), TLS with the agent's certificate checks, the authentication
// (when the identity is usable) and the clock against the answer's Date. Five outcomes, in that
// order.
net::awaitable<std::vector<Outcome>> check_cloud(const CheckParts& parts, bool identity_usable);

// The queue's endpoint takes a TLS connection; nothing is subscribed to.
net::awaitable<Outcome> check_queue(const CheckParts& parts);

// What the app screen's body at "/state" is when the agent serves it; anything else is another
// program's.
bool is_agent_state_answer(std::string_view body);

// The app screen's port on this machine: free, or held by the agent (it answers "/state" as the
// agent does).
net::awaitable<Outcome> check_app_screen_port(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace vendari::check::peers
