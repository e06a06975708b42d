#pragma once
#include <filesystem>
#include <string>

namespace vendari::testkit {

// The engine and registry that scripts/test-engine.sh starts, as it describes them in the
// engine.json it writes.
struct EngineDescription {
  std::filesystem::path socket;
  std::string local_image;     // present in the engine without any registry
  std::string registry;        // "127.0.0.1:PORT", password-protected
  std::string registry_image;  // pushed there, named without the registry
  std::string username;
  std::string password;
  // Pushed there too, named without the registry: runs "sh run.sh" in /usr/src/app, where a
  // deployment mounts the program's bundle.
  std::string app_image;
};

// Throws, with the file's name and what is wrong with it, when it cannot be read.
EngineDescription read_engine_description(const std::filesystem::path& file);

}  // namespace vendari::testkit
