/*
 * Turns a deployment payload into a `DeploymentManifest`, or into the first fault found in it.
 * `parse` goes from text to JSON and hands over to `decode`, which checks the top level and lets
 * one decoder per record read the fields through `Record`. Those decoders speak in `FieldError`,
 * and a single conversion at the end of `decode` turns that into a `ManifestError`.
 * `is_safe_program_id` is not part of this path: decoding accepts any string as an identifier, and
 * the user of the identifier makes the check.
 */
#include "parts/manifest.hpp"

#include <fmt/format.h>

namespace vendari::parts::manifest {
namespace {

using text::strict_json::Field;
using text::strict_json::FieldError;
using text::strict_json::FieldErrorKind;
using text::strict_json::FieldType;
using text::strict_json::json;
using text::strict_json::Record;

// The manifest's errors name the field by its path and tell a record that is not an object from
// other wrong types.
ManifestError manifest_error(const FieldError& error) {
  // Tested before the expected type, so that an absent record is reported as missing and not as
  // something other than an object.
  if (error.kind == FieldErrorKind::Missing) {
    return {ManifestErrorKind::MissingField, error.path};
  }
  // A `registry` holding a string gives NotAnObject, while a number in `registry.host` gives
  // WrongType.
  if (error.expected == FieldType::Object) return {ManifestErrorKind::NotAnObject, error.path};
  return {ManifestErrorKind::WrongType, error.path};
}

// Each read returns at its first fault, and the values are moved out only once all have succeeded.
// The error is wrapped anew because the field's result and the record's result hold different
// value types but the same error type.
Field<DeploymentManifestRegistry> decode_registry(const Record& record) {
  auto host = record.string("host");
  if (!host) return tl::unexpected(host.error());
  auto username = record.string("username");
  if (!username) return tl::unexpected(username.error());
  auto password = record.string("password");
  if (!password) return tl::unexpected(password.error());
  return DeploymentManifestRegistry{
      .host = std::move(*host), .username = std::move(*username), .password = std::move(*password)};
}

Field<DeploymentManifestProgram> decode_program(const Record& record) {
  auto id = record.string("id");
  if (!id) return tl::unexpected(id.error());
  auto name = record.string("name");
  if (!name) return tl::unexpected(name.error());
  auto bundle_url = record.string("bundleUrl");
  if (!bundle_url) return tl::unexpected(bundle_url.error());
  auto image_name = record.string("imageName");
  if (!image_name) return tl::unexpected(image_name.error());
  return DeploymentManifestProgram{.id = std::move(*id),
                                   .name = std::move(*name),
                                   .bundle_url = std::move(*bundle_url),
                                   .image_name = std::move(*image_name)};
}

// The optional fields have two layers: the outer result fails only on a fault, and the inner
// optional is empty when the key is missing or null. `!app_url` therefore asks about a fault, not
// about absence, and `*app_url` is still an optional.
Field<DeploymentManifestAccessibility> decode_accessibility(const Record& record) {
  const auto is_visible = record.boolean("isVisibleOnDeviceAppScreen");
  if (!is_visible) return tl::unexpected(is_visible.error());
  auto app_url = record.optional_string("deviceScreenAppUrl");
  if (!app_url) return tl::unexpected(app_url.error());
  auto app_icon = record.optional_string("appIcon");
  if (!app_icon) return tl::unexpected(app_icon.error());
  return DeploymentManifestAccessibility{.is_visible_on_device_app_screen = *is_visible,
                                         .device_screen_app_url = std::move(*app_url),
                                         .app_icon = std::move(*app_icon)};
}

// The fields in the order the manifest lists them: the first fault found is the one reported.
Field<DeploymentManifest> decode_object(const Record& top) {
  auto device_name = top.string("deviceName");
  if (!device_name) return tl::unexpected(device_name.error());
  auto build_id = top.string("buildId");
  if (!build_id) return tl::unexpected(build_id.error());
  // `and_then` runs the decoder only when the record was obtained; otherwise the error passes
  // straight through. With a numeric `buildId` and no `registry`, this line is never reached and
  // only `buildId` is reported.
  auto registry = top.record("registry").and_then(decode_registry);
  if (!registry) return tl::unexpected(registry.error());
  auto program = top.record("program").and_then(decode_program);
  if (!program) return tl::unexpected(program.error());
  auto accessibility = top.record("accessibility").and_then(decode_accessibility);
  if (!accessibility) return tl::unexpected(accessibility.error());
  return DeploymentManifest{.device_name = std::move(*device_name),
                            .build_id = std::move(*build_id),
                            .registry = std::move(*registry),
                            .program = std::move(*program),
                            .accessibility = std::move(*accessibility)};
}

}  // namespace

std::string to_string(const ManifestError& error) {
  switch (error.kind) {
    case ManifestErrorKind::Unparsable:
      return "the manifest is not JSON or names a key twice";
    case ManifestErrorKind::NotAnObject:
      // An empty field stands for the manifest itself, as `decode` leaves it when the payload is
      // no object.
      if (error.field.empty()) return "the manifest is not a JSON object";
      return fmt::format("field `{}` is not an object", error.field);
    case ManifestErrorKind::MissingField:
      return fmt::format("field `{}` is missing", error.field);
    case ManifestErrorKind::WrongType:
      return fmt::format("field `{}` has the wrong type", error.field);
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return "unknown manifest error";
}

tl::expected<DeploymentManifest, ManifestError> DeploymentManifest::decode(const json& payload) {
  // Checked here because `decode_object` expects a record that is already an object.
  if (!payload.is_object()) return tl::unexpected(ManifestError{ManifestErrorKind::NotAnObject});
  // The empty path makes the top level add no prefix to field names, giving "buildId" and, one
  // record down, "registry.host". A success passes through `map_error` untouched.
  return decode_object(Record{payload, ""}).map_error(manifest_error);
}

tl::expected<DeploymentManifest, ManifestError> DeploymentManifest::parse(std::string_view text) {
  // The parser's own words quote the text around a fault, which may be the registry password,
  // so only the kind goes on.
  const auto payload = text::strict_json::parse(text);
  if (!payload) return tl::unexpected(ManifestError{ManifestErrorKind::Unparsable});
  // The value comes from the strict parser, which meets `decode`'s condition that repeated keys
  // have already been refused.
  return decode(*payload);
}

bool is_safe_program_id(std::string_view id) {
  // Only the whole names "." and ".." are refused here; "a..b" is an ordinary path component and
  // passes.
  if (id.empty() || id == "." || id == "..") return false;
  // The length 3 is needed: built from the literal alone, the view would end at the NUL and search
  // only for "/" and ":".
  return id.find_first_of(std::string_view("/:\0", 3)) == std::string_view::npos;
}

}  // namespace vendari::parts::manifest
