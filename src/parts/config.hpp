#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace vendari::parts::config {

// The agent's identity file as it was when this object was made. There is no cache: whoever needs
// the configuration makes a fresh AgentConfig, which reads the file again. Every failure here
// is fatal (exit status 1 after a coded error line), so callers never see an error.
class AgentConfig {
 public:
  // Reads and parses the file; missing, unreadable, not YAML or not a mapping is fatal.
  explicit AgentConfig(std::filesystem::path file);

  // `agent_id` as text (a number is used as written); missing or not a scalar is fatal.
  std::string get_agent_id() const;
  // `agent_secret` as text; missing or not a scalar is fatal.
  std::string get_agent_secret() const;

  // `device_name` as text, or nothing when the key is missing or not a scalar.
  std::optional<std::string> get_device_name() const;

  // Stores `device_name` and rewrites the file, keeping every other key and value. Readers see
  // either the complete old file or the complete new one, never a partial file.
  void set_device_name(std::string_view name);

 private:
  std::filesystem::path file_;
  YAML::Node root_;
};

}  // namespace vendari::parts::config
