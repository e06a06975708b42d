#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vendari::test_support {

// The engine and registry that the test command starts (scripts/test-engine.sh), described by
// the file named in VENDARI_TEST_ENGINE.
struct TestEngine {
  std::filesystem::path socket;
  std::string local_image;     // present in the engine without any registry
  std::string registry;        // "127.0.0.1:PORT", password-protected
  std::string registry_image;  // pushed there, named without the registry
  std::string username;
  std::string password;
};

// Throws, failing the test with the reason, when the engine was not started for it.
const TestEngine& test_engine();

// A container name no other test (or earlier run) uses.
std::string unique_container_name(std::string_view stem);

// Creates a container from the local image running `command`, and removes it (forced) when
// the object goes. Blocks while it talks to the engine.
class ScopedContainer {
 public:
  ScopedContainer(std::string name, std::vector<std::string> command, bool start = false);
  ScopedContainer(const ScopedContainer&) = delete;
  ScopedContainer& operator=(const ScopedContainer&) = delete;
  ~ScopedContainer();

  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// The engine's state word for the container ("running", "exited", ...), or "" when it has none.
std::string container_state(const std::string& name);

}  // namespace vendari::test_support
