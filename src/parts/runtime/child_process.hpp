#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace vendari::parts::runtime {

struct ChildOptions {
  std::optional<std::filesystem::path> working_directory;  // the agent's own when absent
  std::optional<std::vector<std::string>> environment;  // "NAME=value"; the agent's own when absent
  // Closes the agent's descriptors in the child one at a time, as on kernels without
  // close_range, instead of in one call. Only tests ask for it.
  bool close_descriptors_singly = false;
};

struct ChildResult {
  int exit_status = 0;  // the exit status, or 128 plus the signal that ended the child
  std::string standard_output;
  std::string standard_error;
};

// Runs a program found through the agent's PATH, without a shell, with standard input empty, and
// collects both outputs. The child gets no other descriptor of the agent's. Blocks its thread until
// the child ends: call it through run_blocking. The error is the reason the program could not be
// started.
tl::expected<ChildResult, std::string> run_child(const std::vector<std::string>& argv,
                                                 const ChildOptions& options = {});

}  // namespace vendari::parts::runtime
