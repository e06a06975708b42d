#include "parts/manifest.hpp"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vendari::parts::manifest {

void PrintTo(const ManifestError& error, std::ostream* out) {
  *out << to_string(error);
}

namespace {

using json = nlohmann::json;

// Every value differs from every other, so a field read from the wrong key shows.
json full_manifest() {
  return {
      {"deviceName", "press-line-4"},
      {"buildId", "b-981"},
      {"registry", {{"host", "reg.example:5000/team"}, {"username", "u"}, {"password", "p@ss"}}},
      {"program",
       {{"id", "p1"},
        {"name", "Press monitor"},
        {"bundleUrl", "https://cdn.example/p1.zip"},
        {"imageName", "monitor:1.4"}}},
      {"accessibility",
       {{"isVisibleOnDeviceAppScreen", true},
        {"deviceScreenAppUrl", "http://localhost:8080"},
        {"appIcon", "icon.png"}}},
  };
}

TEST(ManifestDecoding, PutsEveryFieldInItsPlace) {
  const auto manifest = DeploymentManifest::decode(full_manifest());
  ASSERT_TRUE(manifest) << to_string(manifest.error());
  EXPECT_EQ(manifest->device_name, "press-line-4");
  EXPECT_EQ(manifest->build_id, "b-981");
  EXPECT_EQ(manifest->registry.host, "reg.example:5000/team");
  EXPECT_EQ(manifest->registry.username, "u");
  EXPECT_EQ(manifest->registry.password, "p@ss");
  EXPECT_EQ(manifest->program.id, "p1");
  EXPECT_EQ(manifest->program.name, "Press monitor");
  EXPECT_EQ(manifest->program.bundle_url, "https://cdn.example/p1.zip");
  EXPECT_EQ(manifest->program.image_name, "monitor:1.4");
  EXPECT_TRUE(manifest->accessibility.is_visible_on_device_app_screen);
  EXPECT_EQ(manifest->accessibility.device_screen_app_url, "http://localhost:8080");
  EXPECT_EQ(manifest->accessibility.app_icon, "icon.png");
}

struct AcceptCase {
  std::string name;
  std::function<void(json&)> change_payload;
  std::function<void(DeploymentManifest&)> change_expected;
};
void PrintTo(const AcceptCase& row, std::ostream* out) {
  *out << row.name;
}

class ManifestAccepts : public testing::TestWithParam<AcceptCase> {};

TEST_P(ManifestAccepts, DecodesAsExpected) {
  auto expected = DeploymentManifest::decode(full_manifest());
  ASSERT_TRUE(expected);
  GetParam().change_expected(*expected);
  json payload = full_manifest();
  GetParam().change_payload(payload);
  const auto manifest = DeploymentManifest::decode(payload);
  ASSERT_TRUE(manifest) << to_string(manifest.error());
  EXPECT_EQ(*manifest, *expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestAccepts,
    testing::Values(
        AcceptCase{"UnknownTopLevelKeysOfAnyValue",
                   [](json& m) {
                     m["zzz"] = json::array({1, 2});
                     m["deviceNames"] = 7;
                     m[""] = nullptr;
                   },
                   [](DeploymentManifest&) {}},
        AcceptCase{"UnknownKeysInEveryRecord",
                   [](json& m) {
                     m["registry"]["insecure"] = true;
                     m["program"]["hardRealtime"] = json::object();
                     m["accessibility"]["order"] = 3;
                   },
                   [](DeploymentManifest&) {}},
        AcceptCase{"OnlyTheVisibilityFlag",
                   [](json& m) {
                     m["accessibility"] = {{"isVisibleOnDeviceAppScreen", false}};
                   },
                   [](DeploymentManifest& e) {
                     e.accessibility = {.is_visible_on_device_app_screen = false};
                   }},
        AcceptCase{"NullIconIsNoIcon", [](json& m) { m["accessibility"]["appIcon"] = nullptr; },
                   [](DeploymentManifest& e) { e.accessibility.app_icon.reset(); }},
        AcceptCase{"NullAppUrlIsNoAppUrl",
                   [](json& m) { m["accessibility"]["deviceScreenAppUrl"] = nullptr; },
                   [](DeploymentManifest& e) { e.accessibility.device_screen_app_url.reset(); }},
        AcceptCase{"EmptyOptionalStringsStayPresent",
                   [](json& m) {
                     m["accessibility"]["deviceScreenAppUrl"] = "";
                     m["accessibility"]["appIcon"] = "";
                   },
                   [](DeploymentManifest& e) {
                     e.accessibility.device_screen_app_url = "";
                     e.accessibility.app_icon = "";
                   }},
        AcceptCase{"PublicImageWithEmptyRegistry",
                   [](json& m) {
                     m["registry"] = {{"host", ""}, {"username", ""}, {"password", ""}};
                   },
                   [](DeploymentManifest& e) { e.registry = {}; }},
        AcceptCase{"EmptyStringsAreNotCheckedHere",
                   [](json& m) {
                     m["buildId"] = "";
                     m["program"]["id"] = "";
                     m["program"]["bundleUrl"] = "";
                     m["program"]["imageName"] = "";
                   },
                   [](DeploymentManifest& e) {
                     e.build_id.clear();
                     e.program.id.clear();
                     e.program.bundle_url.clear();
                     e.program.image_name.clear();
                   }}),
    [](const testing::TestParamInfo<AcceptCase>& row) { return row.param.name; });

// Each path as a list of keys from the top, and how it prints in an error.
struct FieldPath {
  std::vector<std::string> keys;
  std::string dotted;
};

json& at_path(json& payload, const std::vector<std::string>& keys) {
  json* value = &payload;
  for (const auto& key : keys) {
    value = &value->at(key);
  }
  return *value;
}

void erase_path(json& payload, const FieldPath& path) {
  auto parent_keys = path.keys;
  parent_keys.pop_back();
  at_path(payload, parent_keys).erase(path.keys.back());
}

const std::vector<FieldPath> kStringFields = {
    {{"deviceName"}, "deviceName"},
    {{"buildId"}, "buildId"},
    {{"registry", "host"}, "registry.host"},
    {{"registry", "username"}, "registry.username"},
    {{"registry", "password"}, "registry.password"},
    {{"program", "id"}, "program.id"},
    {{"program", "name"}, "program.name"},
    {{"program", "bundleUrl"}, "program.bundleUrl"},
    {{"program", "imageName"}, "program.imageName"},
};
const FieldPath kVisibility{{"accessibility", "isVisibleOnDeviceAppScreen"},
                            "accessibility.isVisibleOnDeviceAppScreen"};
const std::vector<FieldPath> kOptionalStrings = {
    {{"accessibility", "deviceScreenAppUrl"}, "accessibility.deviceScreenAppUrl"},
    {{"accessibility", "appIcon"}, "accessibility.appIcon"},
};
const std::vector<FieldPath> kRecords = {
    {{"registry"}, "registry"},
    {{"program"}, "program"},
    {{"accessibility"}, "accessibility"},
};

void expect_rejected(const json& payload, const ManifestError& expected) {
  const auto manifest = DeploymentManifest::decode(payload);
  ASSERT_FALSE(manifest) << "accepted " << payload.dump();
  EXPECT_EQ(manifest.error(), expected) << payload.dump();
}

TEST(ManifestRejects, EveryMissingRequiredFieldByName) {
  auto required = kStringFields;
  required.push_back(kVisibility);
  required.insert(required.end(), kRecords.begin(), kRecords.end());
  for (const auto& path : required) {
    SCOPED_TRACE(path.dotted);
    json payload = full_manifest();
    erase_path(payload, path);
    expect_rejected(payload, {ManifestErrorKind::MissingField, path.dotted});
  }
}

TEST(ManifestRejects, StringFieldsGivenAnythingButAString) {
  const std::vector<json> not_strings = {nullptr, 7, 0.5, true, json::array({"a"}), json::object()};
  for (const auto& path : kStringFields) {
    for (const auto& value : not_strings) {
      SCOPED_TRACE(path.dotted + " = " + value.dump());
      json payload = full_manifest();
      at_path(payload, path.keys) = value;
      expect_rejected(payload, {ManifestErrorKind::WrongType, path.dotted});
    }
  }
}

TEST(ManifestRejects, VisibilityGivenAnythingButABoolean) {
  for (const json& value : {json("true"), json(1), json(0), json(nullptr), json::array({true})}) {
    SCOPED_TRACE(value.dump());
    json payload = full_manifest();
    at_path(payload, kVisibility.keys) = value;
    expect_rejected(payload, {ManifestErrorKind::WrongType, kVisibility.dotted});
  }
}

TEST(ManifestRejects, OptionalStringsGivenNeitherStringNorNull) {
  for (const auto& path : kOptionalStrings) {
    for (const json& value : {json(7), json(false), json::array(), json::object()}) {
      SCOPED_TRACE(path.dotted + " = " + value.dump());
      json payload = full_manifest();
      at_path(payload, path.keys) = value;
      expect_rejected(payload, {ManifestErrorKind::WrongType, path.dotted});
    }
  }
}

TEST(ManifestRejects, RecordsThatAreNotObjects) {
  for (const json& value : {json(nullptr), json("{}"), json::array(), json(1)}) {
    SCOPED_TRACE(value.dump());
    expect_rejected(value, {ManifestErrorKind::NotAnObject, ""});
    for (const auto& path : kRecords) {
      SCOPED_TRACE(path.dotted);
      json payload = full_manifest();
      at_path(payload, path.keys) = value;
      expect_rejected(payload, {ManifestErrorKind::NotAnObject, path.dotted});
    }
  }
  expect_rejected(json::array({full_manifest()}), {ManifestErrorKind::NotAnObject, ""});
}

// The text of `full_manifest()` with `extra` written in just before `before`.
std::string with_inserted(std::string_view before, std::string_view extra) {
  std::string text = full_manifest().dump();
  const auto at = text.find(before);
  EXPECT_NE(at, std::string::npos) << before;
  text.insert(at, extra);
  return text;
}

TEST(ManifestParsing, ReadsTheSameRecordFromText) {
  const auto from_text = DeploymentManifest::parse(full_manifest().dump());
  ASSERT_TRUE(from_text) << to_string(from_text.error());
  EXPECT_EQ(*from_text, *DeploymentManifest::decode(full_manifest()));
}

TEST(ManifestParsing, RefusesAKeyNamedTwiceInAnyObject) {
  const std::vector<std::string> texts = {
      with_inserted(R"("deviceName")", R"("buildId":"b-1",)"),
      with_inserted(R"("host")", R"("password":"other",)"),
      with_inserted(R"("id")", R"("id":"p2",)"),
      with_inserted(R"("isVisible)", R"("appIcon":null,)"),
      // Even a key nobody reads: the record would otherwise mean two things to two readers.
      with_inserted(R"("buildId")", R"("note":1,"note":2,)"),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(json::accept(text));  // valid JSON for a lax reader
    const auto manifest = DeploymentManifest::parse(text);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error(), ManifestError{ManifestErrorKind::Unparsable});
  }
}

TEST(ManifestParsing, TextChecksMatchTheValueChecks) {
  EXPECT_EQ(DeploymentManifest::parse("").error(), ManifestError{ManifestErrorKind::Unparsable});
  EXPECT_EQ(DeploymentManifest::parse(R"({"deviceName":"d",)").error(),
            ManifestError{ManifestErrorKind::Unparsable});
  EXPECT_EQ(DeploymentManifest::parse("[]").error(),
            (ManifestError{ManifestErrorKind::NotAnObject, ""}));
  json payload = full_manifest();
  payload["buildId"] = 981;
  EXPECT_EQ(DeploymentManifest::parse(payload.dump()).error(),
            (ManifestError{ManifestErrorKind::WrongType, "buildId"}));
}

TEST(ManifestErrorText, NamesTheFieldButNoValue) {
  EXPECT_EQ(to_string({ManifestErrorKind::MissingField, "registry.host"}),
            "field `registry.host` is missing");
  EXPECT_EQ(to_string({ManifestErrorKind::WrongType, "buildId"}),
            "field `buildId` has the wrong type");
  EXPECT_EQ(to_string({ManifestErrorKind::NotAnObject, "program"}),
            "field `program` is not an object");
  EXPECT_EQ(to_string({ManifestErrorKind::NotAnObject, ""}), "the manifest is not a JSON object");

  json payload = full_manifest();
  payload["registry"]["password"] = 123456789;
  const auto manifest = DeploymentManifest::decode(payload);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(to_string(manifest.error()).find("123456789"), std::string::npos);
}

struct ProgramIdCase {
  std::string name;
  std::string id;
  bool safe;
};
void PrintTo(const ProgramIdCase& row, std::ostream* out) {
  *out << row.name;
}

class ProgramIdCheck : public testing::TestWithParam<ProgramIdCase> {};

TEST_P(ProgramIdCheck, AllowsOnlyOnePathComponentThatCanNameAContainer) {
  EXPECT_EQ(is_safe_program_id(GetParam().id), GetParam().safe);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramIdCheck,
    testing::Values(
        ProgramIdCase{"Plain", "p1", true},
        ProgramIdCase{"DotsDashesUnderscores", "my-app_2.0", true},
        ProgramIdCase{"LeadingDot", ".hidden", true}, ProgramIdCase{"ThreeDots", "...", true},
        ProgramIdCase{"DotsInside", "a..b", true},
        ProgramIdCase{"NonAscii",
                      "pr\xc3\xbc"
                      "fung",
                      true},
        ProgramIdCase{"Empty", "", false}, ProgramIdCase{"Dot", ".", false},
        ProgramIdCase{"DotDot", "..", false}, ProgramIdCase{"ClimbsOut", "../etc", false},
        ProgramIdCase{"Slash", "a/b", false}, ProgramIdCase{"TrailingSlash", "p1/", false},
        ProgramIdCase{"OnlySlash", "/", false}, ProgramIdCase{"ColonSplitsABind", "p1:ro", false},
        ProgramIdCase{"NulCutsTheName", std::string("p1\0x", 4), false},
        ProgramIdCase{"TrailingNul", std::string("p1\0", 3), false}),
    [](const testing::TestParamInfo<ProgramIdCase>& row) { return row.param.name; });

}  // namespace
}  // namespace vendari::parts::manifest
