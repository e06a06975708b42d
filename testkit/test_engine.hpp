#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/engine_description.hpp"

namespace vendari::testkit {

// The engine and registry that the test command starts, described by the file named in
// VENDARI_TEST_ENGINE.
using TestEngine = testkit::EngineDescription;

// Throws, failing the test with the reason, when the engine was not started for it.
const TestEngine& test_engine();

// A container name no other test (or earlier run) uses.
std::string unique_container_name(std::string_view stem);

// Creates a container from the local image running `command`, and removes it (forced) when
// the object goes. Blocks while it talks to the engine.
class ScopedContainer {
 public:
  ScopedContainer(std::string name, std::vector<std::string> command, bool start = false,
                  std::map<std::string, std::string> labels = {});
  ScopedContainer(const ScopedContainer&) = delete;
  ScopedContainer& operator=(const ScopedContainer&) = delete;
  ~ScopedContainer();

  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Removes the container, forced, if there is one. Blocks while it talks to the engine.
void remove_container(const std::string& name);

// The engine's state word for the container ("running", "exited", ...), or "" when it has none.
std::string container_state(const std::string& name);

}  // namespace vendari::testkit
