/*
 * Loads a YAML mapping into a node tree once, answers lookups of single keys from that tree, and
 * writes the whole tree back when the device name changes. The constructor ends the process unless
 * the root is a mapping, and the lookups rely on that. A rewrite emits the tree as loaded, so
 * construct the object just before storing a name: edits made to the file in between are replaced.
 */
#include "parts/config.hpp"

#include <cerrno>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "parts/errors.hpp"
#include "parts/files.hpp"
#include "parts/logging.hpp"

namespace vendari::parts::config {
namespace {

using errors::ErrorCode;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::config");
  return instance;
}

[[noreturn]] void fatal(ErrorCode kind) {
  errors::fatal_error(errors::error_line(kind));
}

[[noreturn]] void fatal_rewrite(std::string_view detail) {
  errors::fatal_error(errors::error_line(ErrorCode::ConfigMalformedOrMissing, detail));
}

std::string required_text(const YAML::Node& root, const char* key, ErrorCode missing) {
  const YAML::Node value = root[key];
  // IsDefined has to come first: a missing key gives an invalid node, and asking that node for its
  // type throws. A key with nothing after the colon is null rather than a scalar, so it is fatal
  // too, whereas a quoted empty string passes.
  if (!value.IsDefined() || !value.IsScalar()) fatal(missing);
  return value.Scalar();
}

}  // namespace

AgentConfig::AgentConfig(std::filesystem::path file) : file_(std::move(file)) {
  // Read here rather than by the YAML library, which would open the file without close-on-exec.
  const auto text = files::read_file(file_);
  if (!text) {
    logger()->debug("cannot read {}: {}", file_.string(), text.error());
    fatal(ErrorCode::ConfigMalformedOrMissing);
  }
  try {
    root_ = YAML::Load(*text);
  } catch (const YAML::Exception& error) {
    logger()->debug("cannot read {}: {}", file_.string(), error.what());
    fatal(ErrorCode::ConfigMalformedOrMissing);
  }
  if (!root_.IsMap()) fatal(ErrorCode::ConfigMalformedOrMissing);
}

std::string AgentConfig::get_agent_id() const {
  return required_text(root_, "agent_id", ErrorCode::ConfigMissingAgentId);
}

std::string AgentConfig::get_agent_secret() const {
  return required_text(root_, "agent_secret", ErrorCode::ConfigMissingAgentSecret);
}

std::optional<std::string> AgentConfig::get_device_name() const {
  // In a const method this picks the const operator[], which leaves the tree unchanged when the
  // key is absent.
  const YAML::Node value = root_["device_name"];
  if (!value.IsDefined() || !value.IsScalar()) return std::nullopt;
  return value.Scalar();
}

void AgentConfig::set_device_name(std::string_view name) {
  if (!root_.IsMap()) fatal_rewrite("Could not deserialize config into map");
  // Overwrites the value of an existing key or adds the key to the mapping, so the loop below
  // meets device_name exactly once either way.
  root_["device_name"] = std::string(name);

  YAML::Emitter out;
  out << YAML::BeginMap;
  // Written entry by entry so that one value can be given its own quoting. Comments in the old
  // file are not part of the tree and do not reach the new one.
  for (const auto& entry : root_) {
    out << YAML::Key << entry.first << YAML::Value;
    // Quoted, so that a name such as "yes" or "123" reads back as text.
    if (entry.first.IsScalar() && entry.first.Scalar() == "device_name") {
      out << YAML::DoubleQuoted << std::string(name);
    } else {
      out << entry.second;
    }
  }
  out << YAML::EndMap << YAML::Newline;
  if (!out.good()) {
    logger()->debug("cannot serialise {}: {}", file_.string(), out.GetLastError());
    fatal_rewrite("Could not serialize updated config");
  }
  if (const auto replaced =
          files::replace_file(file_, std::string_view(out.c_str(), out.size()), {});
      !replaced) {
    logger()->error("cannot rewrite {}: {}", file_.string(), replaced.error());
    fatal_rewrite("Failed to write updated config to file");
  }
}

}  // namespace vendari::parts::config
