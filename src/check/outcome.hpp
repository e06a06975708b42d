#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "parts/network/transport.hpp"
#include "parts/runtime.hpp"
#include "parts/runtime/clock.hpp"
#include "parts/settings.hpp"

// What each check of `vendari check` finds, and what the checks are given.
namespace vendari::check {

struct Outcome {
  std::string check;  // a short fixed name: "engine", "cloud TLS", ...
  bool passed = false;
  std::string detail;  // what was found; never a secret
  std::string remedy;  // what to do about a failure; empty when it passed
};

struct CheckLimits {
  // Each network step (a look-up, a connection, a handshake, an answer) and each tool run gives
  // up after this, so that a silent peer costs seconds, not the agent's own patient limits.
  std::chrono::milliseconds step{std::chrono::seconds(5)};
  // The device's clock may differ this much from the cloud's.
  std::chrono::seconds clock_tolerance{std::chrono::seconds(60)};
};

struct CheckParts {
  const parts::settings::AgentSettings& settings;
  parts::network::transport::Transport transport;
  parts::runtime::Clock& clock;  // the device's time, compared with the cloud's
  parts::runtime::BlockingExecutor blocking;
  std::string search_path;  // where the tools are looked for: the PATH of the agent's service
  CheckLimits limits{};
};

bool all_passed(const std::vector<Outcome>& outcomes);

// The outcome of a check that passed, or failed with what to do about it.
Outcome passed(std::string_view check, std::string detail);
Outcome failed(std::string_view check, std::string detail, std::string remedy);

}  // namespace vendari::check
