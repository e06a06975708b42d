#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "parts/text/strict_json.hpp"

// The payload of a "deploy:advise" request: what to deploy and how it shows on the device.
namespace vendari::parts::manifest {

struct DeploymentManifestRegistry {
  std::string host;      // may be empty: the image name then stands alone
  std::string username;  // sent with every pull, also when empty
  std::string password;  // a secret: held only for the pull, never logged or stored

  friend bool operator==(const DeploymentManifestRegistry&,
                         const DeploymentManifestRegistry&) = default;
};

struct DeploymentManifestProgram {
  std::string id;  // check with `is_safe_program_id` before it names a path, bind or container
  std::string name;
  std::string bundle_url;
  std::string image_name;

  friend bool operator==(const DeploymentManifestProgram&,
                         const DeploymentManifestProgram&) = default;
};

struct DeploymentManifestAccessibility {
  bool is_visible_on_device_app_screen = false;
  std::optional<std::string> device_screen_app_url;  // absent when missing or null
  std::optional<std::string> app_icon;               // absent when missing or null

  friend bool operator==(const DeploymentManifestAccessibility&,
                         const DeploymentManifestAccessibility&) = default;
};

enum class ManifestErrorKind {
  Unparsable,   // not JSON text, or a key named twice in one object
  NotAnObject,  // the manifest or one of its records
  MissingField,
  WrongType,
};

// What is wrong and where, never a value: the manifest carries the registry password.
struct ManifestError {
  ManifestErrorKind kind = ManifestErrorKind::Unparsable;
  std::string field;  // dotted path such as "registry.host"; empty for the manifest itself

  friend bool operator==(const ManifestError&, const ManifestError&) = default;
};

// "field `registry.host` is missing"
// The agent itself does not call it; it serves tests, fuzz targets or benchmarks.
std::string to_string(const ManifestError& error);

// Strict: every record a JSON object, every required key present once with its own JSON type
// (no number stands for a string or boolean), null only for the app URL and icon. Unknown keys
// are skipped. Strings are not checked further; an unusable one fails the step that uses it.
struct DeploymentManifest {
  std::string device_name;
  std::string build_id;
  DeploymentManifestRegistry registry;
  DeploymentManifestProgram program;
  DeploymentManifestAccessibility accessibility;

  friend bool operator==(const DeploymentManifest&, const DeploymentManifest&) = default;

  // From an already parsed payload. A parsed value cannot show a key named twice, so it must come
  // from `text::strict_json::parse`, which refuses one.
  static tl::expected<DeploymentManifest, ManifestError> decode(
      const text::strict_json::json& payload);
  // From the payload's text.
  // The agent itself does not call it; it serves tests, fuzz targets or benchmarks.
  static tl::expected<DeploymentManifest, ManifestError> parse(std::string_view text);
};

// Whether a program identifier can serve as one path component and as a container name:
// non-empty, not "." or "..", and without "/", ":" or NUL.
bool is_safe_program_id(std::string_view id);

}  // namespace vendari::parts::manifest
