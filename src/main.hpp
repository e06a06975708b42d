#pragma once
#include "parts/net.hpp"
#include "parts/network/transport.hpp"
#include "parts/runtime.hpp"
#include "parts/settings.hpp"

namespace vendari {

// The `start` command: builds the runtime, starts the agent on it and waits on the runtime's
// workers. Nothing stops them: the process ends by a signal or by a fatal error.
void start_main_runtime(const parts::settings::AgentSettings& settings);

// The `version` command: "1.0.17" and a line break on standard output.
void get_version();

// The `check` command: runs every check once, prints the outcomes as lines for a person or as
// JSON, and returns the exit status: 0 when every check passed, 1 otherwise.
int run_check(const parts::settings::AgentSettings& settings, bool json);

// Start-up: shared state, logger, the app screen, then command and control and the long-lived
// tasks. Every connection to the cloud goes through `transport`.
net::awaitable<void> async_main(parts::settings::AgentSettings settings,
                                parts::network::transport::Transport transport,
                                parts::runtime::Runtime& runtime);

}  // namespace vendari
