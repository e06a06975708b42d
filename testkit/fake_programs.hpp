#pragma once
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/scoped_env.hpp"
#include "testkit/temp_dir.hpp"

namespace vendari::testkit {

// Stand-ins for the outside tools the agent runs, alone on PATH while this object lives (so a
// tool the test leaves out is missing). Each is a small shell script that first appends its name
// and arguments ("ip link show zorvane0") to a record shared by all of them, then runs the
// test's script with the arguments in "$@". PATH holds only these, so scripts use shell
// builtins (printf, exit, exec).
class FakePrograms {
 public:
  FakePrograms() : path_("PATH", (dir_.path() / "bin").string()) {}

  // Adds or replaces the program `name`.
  void add(const std::string& name, const std::string& script) {
    const auto file =
        dir_.write("bin/" + name, "#!/bin/sh\nprintf '%s\\n' \"" + name + " $*\" >> '" +
                                      record().string() + "'\n" + script + "\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }
  void remove(const std::string& name) { std::filesystem::remove(dir_.path() / "bin" / name); }

  // Every run so far, oldest first.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream text(read_file(record()));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path record() const { return dir_.path() / "calls"; }

  TempDir dir_;
  ScopedEnv path_;
};

}  // namespace vendari::testkit
