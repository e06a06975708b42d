/*
 * Turns a JSON file into an EngineDescription whose fields must all be present as strings, and
 * reports an unreadable or incomplete file as a std::runtime_error.
 */
#include "testkit/engine_description.hpp"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace vendari::testkit {

EngineDescription read_engine_description(const std::filesystem::path& file) {
  std::ifstream in(file);
  // With exceptions turned off, malformed or empty input gives a discarded value, which is not an
  // object and so fails the check below.
  const auto description = nlohmann::json::parse(in, nullptr, false);
  if (!description.is_object()) {
    throw std::runtime_error("cannot read the test engine's description " + file.string());
  }
  try {
    // at() throws for a missing key and get() for a value of another type; both end in the handler
    // below.
    return EngineDescription{.socket = description.at("socket").get<std::string>(),
                             .local_image = description.at("local_image").get<std::string>(),
                             .registry = description.at("registry").get<std::string>(),
                             .registry_image = description.at("registry_image").get<std::string>(),
                             .username = description.at("username").get<std::string>(),
                             .password = description.at("password").get<std::string>(),
                             .app_image = description.at("app_image").get<std::string>()};
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("the test engine's description " + file.string() +
                             " is incomplete: " + e.what());
  }
}

}  // namespace vendari::testkit
