#pragma once
#include <string>

#include "parts/settings.hpp"
#include "testkit/temp_dir.hpp"

namespace vendari::testkit {

// Settings of an agent whose configuration file (identity agent-7 / s3cr3t) lives in `dir`
// and whose REST calls go to `api_base_url`.
inline parts::settings::AgentSettings agent_settings(const TempDir& dir, std::string api_base_url) {
  dir.write("config/default.yml", "agent_id: agent-7\nagent_secret: s3cr3t\n");
  parts::settings::AgentSettings settings;
  settings.paths.config_file = dir.path() / "config/default.yml";
  settings.endpoints.api_base_url = std::move(api_base_url);
  return settings;
}

}  // namespace vendari::testkit
