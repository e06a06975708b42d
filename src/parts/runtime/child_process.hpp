#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "parts/net.hpp"
#include "parts/runtime/clock.hpp"

namespace vendari::parts::runtime {

struct ChildOptions {
  std::optional<std::filesystem::path> working_directory;  // the agent's own when absent
  std::optional<std::vector<std::string>> environment;  // "NAME=value"; the agent's own when absent
  // Closes the agent's descriptors in the child one at a time, as on kernels without
  // close_range, instead of in one call. Only tests ask for it.
  bool close_descriptors_singly = false;
  // A child over its time limit gets SIGTERM, and SIGKILL when it has not ended this much later.
  Clock::Duration stop_grace = std::chrono::seconds(2);
  // Learns of the child's end from a thread that waits for it, as on kernels without pidfds,
  // instead of from a pidfd. Only tests ask for it.
  bool watch_exit_with_thread = false;
};

struct ChildResult {
  int exit_status = 0;  // the exit status, or 128 plus the signal that ended the child
  std::string standard_output;
  std::string standard_error;
};

// Runs a program found through the agent's PATH, without a shell, with standard input empty, in
// a process group of its own, and collects both outputs. The child gets no other descriptor of
// the agent's. The run is over when the child has ended and both outputs are closed.
//
// A run still going after `limit` (a hung tool, or a background process that the child started
// and that holds an output open) is stopped: its process group gets SIGTERM, then SIGKILL after
// `options.stop_grace`, the outputs are given up, and the result is an error saying so. Processes
// of the group that the agent may not signal (run as root through sudo) are left to sudo, which
// passes the SIGTERM on. Otherwise the error is the reason the program could not be started.
//
// Waits on the caller's executor and holds no thread while the child runs; the limit runs on
// `clock`.
net::awaitable<tl::expected<ChildResult, std::string>> run_child(Clock& clock,
                                                                 std::vector<std::string> argv,
                                                                 Clock::Duration limit,
                                                                 ChildOptions options = {});

// The same for a caller that may block its thread (a job of the blocking pool, a test): waits on
// an event loop of its own, with the system's clock.
tl::expected<ChildResult, std::string> run_child_blocking(std::vector<std::string> argv,
                                                          Clock::Duration limit,
                                                          ChildOptions options = {});

}  // namespace vendari::parts::runtime
