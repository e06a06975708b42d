/*
 * Gives tests containers on a real engine, described by a file that an environment variable names.
 * The description is loaded once and shared; each operation then opens its own client on the
 * engine's socket and drives the request to its end with `run_task`, so callers simply block. A
 * `ScopedContainer` ties a container's removal to its own lifetime.
 */
#include "testkit/test_engine.hpp"

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "parts/deploy/engine_api.hpp"
#include "testkit/run_task.hpp"

namespace vendari::testkit {
namespace {

namespace engine_api = parts::deploy::engine_api;
using parts::deploy::engine_client::SocketEngineClient;
using testkit::run_task;

TestEngine load() {
  const char* file = std::getenv("VENDARI_TEST_ENGINE");
  if (file == nullptr || *file == '\0') {
    throw std::runtime_error(
        "VENDARI_TEST_ENGINE is not set: run the engine tests through ctest, whose engine_up "
        "fixture starts the engine and the registry (scripts/test-engine.sh)");
  }
  return testkit::read_engine_description(file);
}

}  // namespace

const TestEngine& test_engine() {
  // Initialised once even when threads race here; if `load` throws, the next call tries again.
  static const TestEngine engine = load();
  return engine;
}

std::string unique_container_name(std::string_view stem) {
  static std::atomic<int> counter{0};
  // The process id separates test processes running side by side, the counter the calls within
  // one: stem "web" in process 4242 gives "web-4242-1", then "web-4242-2".
  return std::string(stem) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

ScopedContainer::ScopedContainer(std::string name, std::vector<std::string> command, bool start,
                                 std::map<std::string, std::string> labels)
    : name_(std::move(name)) {
  SocketEngineClient engine(test_engine().socket);
  nlohmann::json config{{"Image", test_engine().local_image},
                        {"Cmd", command},
                        {"HostConfig", {{"NetworkMode", "host"}}}};
  if (!labels.empty()) config["Labels"] = labels;
  const auto created = run_task(engine_api::create_container(engine, name_, config));
  if (!created) {
    throw std::runtime_error("cannot create test container " + name_ + ": " +
                             parts::deploy::engine_client::to_string(created.error()));
  }
  if (start) {
    const auto started = run_task(engine_api::start_container(engine, name_));
    if (!started) {
      throw std::runtime_error("cannot start test container " + name_ + ": " +
                               parts::deploy::engine_client::to_string(started.error()));
    }
  }
}

ScopedContainer::~ScopedContainer() {
  remove_container(name_);
}

// An error result is dropped, so a test may remove its container before the `ScopedContainer`
// does.
void remove_container(const std::string& name) {
  SocketEngineClient engine(test_engine().socket);
  (void)run_task(engine_api::remove_container(engine, name));
}

std::string container_state(const std::string& name) {
  SocketEngineClient engine(test_engine().socket);
  const auto containers = run_task(engine_api::list_containers(engine, true));
  // A failed listing reads the same as a container that does not exist: an empty state.
  if (!containers) return "";
  for (const auto& container : *containers) {
    for (const auto& listed : container.names) {
      // The engine lists names with a leading slash, so "web-4242-1" matches "/web-4242-1" and,
      // compared whole, not "/web-4242-10".
      if (listed == "/" + name) return container.state;
    }
  }
  return "";
}

}  // namespace vendari::testkit
