#include "web_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_engine.hpp"
#include "support/log_capture.hpp"
#include "support/running_web_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"
#include "support/web_client.hpp"
#include "testkit/run_task.hpp"

namespace vendari::web_server {
namespace {

using namespace std::literals;
using parts::cc::cc_global::ConnectionMode;
using test_support::HttpVersion;
using test_support::web_request;
using test_support::WebReply;
using testing::Contains;
using testing::EndsWith;
using testing::HasSubstr;

constexpr std::string_view kCss = "/assets/index-d106aabd.css";
constexpr std::string_view kListRunning = "GET /containers/json?all=false";

// A page whose index.html holds a byte that is not UTF-8.
const assets::Bundle kFiles(std::vector<assets::File>{{"index.html", "<p>caf\xe9</p>"},
                                                      {"favicon.ico", "\0\0\1\0"sv},
                                                      {"vite.svg", "<svg/>"},
                                                      {"assets/index-d106aabd.css", "body{}"}});

class WebServerFixture {
 protected:
  WebServerContext context(parts::deploy::engine_client::EngineClientFactory engine,
                           const assets::Bundle* files = &kFiles) {
    return {.listen = {},
            .connection_mode = mode_,
            .engine = std::move(engine),
            .config_file = dir_.path() / "config.yml",
            .files = files,
            .blocking = {pool_.get_executor()},
            .limits = {}};
  }
  parts::deploy::engine_client::EngineClientFactory fake_engine() {
    return [this] { return std::make_unique<fakes::EngineRef>(engine_); };
  }
  std::vector<std::string> error_lines() const {
    std::vector<std::string> out;
    for (const auto& record : log_.records()) {
      if (record.level == spdlog::level::err && record.target == "vendari::web_server") {
        out.push_back(record.line);
      }
    }
    return out;
  }

  test_support::TempDir dir_;
  net::thread_pool pool_{1};
  fakes::FakeEngine engine_;
  parts::cc::cc_global::SharedConnectionMode mode_ =
      std::make_shared<parts::runtime::AsyncMutex<ConnectionMode>>(ConnectionMode::Autonomous);
  test_support::LogCapture log_;
};

struct RouteCase {
  std::string name;
  std::string method;
  std::string target;
  unsigned status;
  std::optional<std::string> content_type;
  std::string body;
};

class WebServerRoutes : public WebServerFixture,
                        public testing::TestWithParam<std::tuple<RouteCase, HttpVersion>> {};

TEST_P(WebServerRoutes, AnswersByPathAlone) {
  const auto& [route, version] = GetParam();
  dir_.write("config.yml", "agent_id: a\nagent_secret: s\ndevice_name: Kiosk\n");
  engine_.on(std::string(kListRunning), {.body = "[]"});
  test_support::RunningWebServer server(context(fake_engine()));

  const WebReply reply = web_request(server.port(), version, route.method, route.target);

  EXPECT_EQ(reply.status, route.status);
  EXPECT_EQ(reply.content_type, route.content_type);
  EXPECT_EQ(reply.body, route.body);
}

const std::string kIndexAsText = "<p>caf\xef\xbf\xbd</p>";
const std::string kNoApps = R"({"apps":{"deviceName":"Kiosk","list":[]}})";

INSTANTIATE_TEST_SUITE_P(
    Paths, WebServerRoutes,
    testing::Combine(
        testing::Values(
            RouteCase{"RootIsIndexAsText", "GET", "/", 200, {}, kIndexAsText},
            RouteCase{"RootIgnoresTheQuery", "GET", "/?v=2", 200, {}, kIndexAsText},
            RouteCase{"IndexByNameIsHtml", "GET", "/index.html", 200, "text/html",
                      "<p>caf\xe9</p>"},
            RouteCase{"AppsIgnoresTheQuery", "GET", "/apps?x=1", 200, "application/json", kNoApps},
            RouteCase{"AppsAnswersPost", "POST", "/apps", 200, "application/json", kNoApps},
            RouteCase{"AppsWithTrailingSlashIsAFile", "GET", "/apps/", 404, {}, "Not Found"},
            RouteCase{
                "StateAnswersPostLikeGet", "POST", "/state", 200, {}, R"({"state":"offline"})"},
            RouteCase{"StateWithQuery", "GET", "/state?now", 200, {}, R"({"state":"offline"})"},
            RouteCase{"IcoIsOctetStream", "GET", "/favicon.ico", 200, "application/octet-stream",
                      "\0\0\1\0"s},
            RouteCase{"SvgIsOctetStream", "DELETE", "/vite.svg", 200, "application/octet-stream",
                      "<svg/>"},
            RouteCase{"CssByExtension", "GET", std::string(kCss), 200, "text/css", "body{}"},
            RouteCase{"CapitalsDiffer", "GET", "/ASSETS/index-d106aabd.css", 404, {}, "Not Found"},
            RouteCase{"DoubleLeadingSlashIsNotFound",
                      "GET",
                      "//assets/index-d106aabd.css",
                      404,
                      {},
                      "Not Found"},
            RouteCase{"DoubleInnerSlashIsFound", "GET", "/assets//index-d106aabd.css", 200,
                      "text/css", "body{}"},
            RouteCase{"TrailingSlashKeepsTheFileButNotItsType", "GET",
                      "/assets/index-d106aabd.css/", 200, "application/octet-stream", "body{}"},
            RouteCase{"DotSegmentInside", "GET", "/assets/./index-d106aabd.css", 200, "text/css",
                      "body{}"},
            RouteCase{
                "DotSegmentFirst", "GET", "/./assets/index-d106aabd.css", 404, {}, "Not Found"},
            RouteCase{"DotDotIsAName", "GET", "/assets/../favicon.ico", 404, {}, "Not Found"},
            RouteCase{
                "NotPercentDecoded", "GET", "/assets/index%2Dd106aabd.css", 404, {}, "Not Found"},
            RouteCase{"QueryIsNotPartOfAFile", "GET", "/vite.svg?x=1.css", 200,
                      "application/octet-stream", "<svg/>"}),
        testing::Values(HttpVersion::Http1, HttpVersion::Http2)),
    [](const testing::TestParamInfo<std::tuple<RouteCase, HttpVersion>>& param_info) {
      return std::get<0>(param_info.param).name +
             test_support::to_string(std::get<1>(param_info.param));
    });

class WebServerTest : public WebServerFixture, public testing::Test {};

TEST_F(WebServerTest, FailuresAreLoggedWithTheirOwnLines) {
  const assets::Bundle without_index(std::vector<assets::File>{{"favicon.ico", "x"}});
  auto no_engine = [socket = dir_.path() / "missing.sock"] {
    return std::make_unique<parts::deploy::engine_client::SocketEngineClient>(socket);
  };
  test_support::RunningWebServer server(context(no_engine, &without_index));

  for (const auto version : {HttpVersion::Http1, HttpVersion::Http2}) {
    SCOPED_TRACE(test_support::to_string(version));
    const auto index = web_request(server.port(), version, "GET", "/");
    EXPECT_EQ(index.status, 500u);
    EXPECT_EQ(index.body, "Internal Server Error");
    const auto apps = web_request(server.port(), version, "GET", "/apps");
    EXPECT_EQ(apps.status, 500u);
    EXPECT_EQ(apps.body, "Failed to fetch app info");
    EXPECT_EQ(apps.content_type, std::nullopt);
    const auto missing = web_request(server.port(), version, "GET", "//x.png?q");
    EXPECT_EQ(missing.status, 404u);
  }
  const auto lines = error_lines();
  EXPECT_THAT(lines, Contains(EndsWith("ERROR: Error reading index.html\n")));
  EXPECT_THAT(lines, Contains(HasSubstr("ERROR: Failed to list containers: ")));
  EXPECT_THAT(lines, Contains(EndsWith("ERROR: File not found: //x.png\n")));
}

TEST_F(WebServerTest, StateFollowsTheSharedMode) {
  test_support::RunningWebServer server(context(fake_engine()));
  testkit::run_task(
      [this]() -> net::awaitable<void> { *co_await mode_->lock() = ConnectionMode::Online; }());
  EXPECT_EQ(web_request(server.port(), HttpVersion::Http2, "GET", "/state").body,
            R"({"state":"online"})");
  testkit::run_task(
      [this]() -> net::awaitable<void> { *co_await mode_->lock() = ConnectionMode::Autonomous; }());
  EXPECT_EQ(web_request(server.port(), HttpVersion::Http1, "GET", "/state").body,
            R"({"state":"offline"})");
}

TEST_F(WebServerTest, AUsedPortIsLoggedAndTheServerEnds) {
  net::io_context io;
  net::ip::tcp::acceptor taken(io, {net::ip::address_v4::loopback(), 0});
  auto settings = context(fake_engine());
  settings.listen = {net::ip::address_v4::loopback(), taken.local_endpoint().port()};
  test_support::RunningWebServer server(std::move(settings));

  EXPECT_TRUE(server.ended());
  EXPECT_THAT(
      error_lines(),
      Contains(HasSubstr(fmt::format("ERROR: Web server error: cannot listen on 127.0.0.1:{}",
                                     taken.local_endpoint().port()))));
}

TEST_F(WebServerTest, ConnectionsBeyondTheCapAreClosedUntilOneEnds) {
  auto settings = context(fake_engine());
  settings.limits.max_connections = 2;
  test_support::RunningWebServer server(std::move(settings));
  std::optional<test_support::RawConnection> first(server.port());
  test_support::RawConnection second(server.port());

  test_support::RawConnection third(server.port());
  EXPECT_EQ(third.read_until_closed(), "");

  first.reset();
  EXPECT_TRUE(testkit::wait_until([&] {
    try {
      return web_request(server.port(), HttpVersion::Http1, "GET", "/state").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }));
}

// The labels and what becomes of them, from an engine listing that a real engine would give
// only with much staging; the real engine's own listing is the next test's.
TEST_F(WebServerTest, AppsComeFromLabelsInTheEnginesOrder) {
  dir_.write("config.yml", "agent_id: a\nagent_secret: s\ndevice_name: Hall kiosk\n");
  const nlohmann::json listing = nlohmann::json::parse(R"([
    {"Id":"1","Names":["/zeta"],"State":"running","Labels":{
      "zrv.app.appUrl":"http://10.0.0.9:81","zrv.app.isVisible":"true",
      "zrv.app.appName":"Zeta","zrv.app.appIcon":"http://10.0.0.9:81/i.png","other":"x"}},
    {"Id":"2","Names":["/yes"],"State":"running","Labels":{
      "zrv.app.appUrl":"http://10.0.0.9:82","zrv.app.isVisible":"yes"}},
    {"Id":"3","Names":["/capital"],"State":"running","Labels":{
      "zrv.app.appUrl":"http://10.0.0.9:83","zrv.app.isVisible":"True","zrv.app.appName":""}},
    {"Id":"4","Names":["/hidden-flag-missing"],"State":"running","Labels":{
      "zrv.app.appUrl":"http://10.0.0.9:84","zrv.app.appName":"Lost"}},
    {"Id":"5","Names":["/url-missing"],"State":"running","Labels":{"zrv.app.isVisible":"true"}},
    {"Id":"6","Names":["/plain"],"State":"running","Labels":{}},
    {"Id":"7","Names":["/null-labels"],"State":"running","Labels":null}
  ])");
  engine_.on(std::string(kListRunning), {.body = listing.dump()});
  WebServer server(context(fake_engine()));

  const auto apps = testkit::run_task(server.get_visible_apps_json());

  ASSERT_TRUE(apps.has_value()) << apps.error();
  EXPECT_EQ(
      *apps,
      R"({"apps":{"deviceName":"Hall kiosk","list":[)"
      R"({"appIcon":"http://10.0.0.9:81/i.png","appUrl":"http://10.0.0.9:81","isVisible":true,"name":"Zeta"},)"
      R"({"appIcon":"none","appUrl":"http://10.0.0.9:82","isVisible":false,"name":"Unnamed"},)"
      R"({"appIcon":"none","appUrl":"http://10.0.0.9:83","isVisible":false,"name":""}]}})");
  EXPECT_THAT(engine_.requests(), testing::ElementsAre(std::string(kListRunning)));
  const auto lines = error_lines();
  EXPECT_THAT(
      lines,
      Contains(HasSubstr(
          R"(Container skipped due to missing required labels: {"zrv.app.appName":"Lost",)")));
  EXPECT_THAT(
      lines,
      Contains(HasSubstr(
          R"(Container skipped due to missing required labels: {"zrv.app.isVisible":"true"})")));
  EXPECT_THAT(lines, Contains(EndsWith(R"(Container skipped (no labels): ["/plain"])"
                                       "\n")));
  EXPECT_THAT(lines, Contains(EndsWith(R"(Container skipped (no labels): ["/null-labels"])"
                                       "\n")));
}

struct DeviceNameCase {
  std::string name;
  std::string config;
  std::string expected;
};
class DeviceName : public WebServerFixture, public testing::TestWithParam<DeviceNameCase> {};

TEST_P(DeviceName, ComesFromTheConfigurationReadAnew) {
  engine_.on(std::string(kListRunning), {.body = "[]"});
  WebServer server(context(fake_engine()));
  dir_.write("config.yml", "agent_id: a\nagent_secret: s\n" + GetParam().config);

  const auto apps = testkit::run_task(server.get_visible_apps_json());

  ASSERT_TRUE(apps.has_value()) << apps.error();
  EXPECT_EQ(nlohmann::json::parse(*apps)["apps"]["deviceName"], GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DeviceName,
    testing::Values(DeviceNameCase{"Missing", "", "Zorvane"},
                    DeviceNameCase{"Given", "device_name: \"Line 3\"\n", "Line 3"},
                    DeviceNameCase{"NumberAsWritten", "device_name: 0042\n", "0042"},
                    DeviceNameCase{"Empty", "device_name: \"\"\n", ""},
                    DeviceNameCase{"NotText", "device_name: [a, b]\n", "Zorvane"}),
    [](const testing::TestParamInfo<DeviceNameCase>& param_info) { return param_info.param.name; });

TEST_F(WebServerTest, ListsRunningLabelledContainersOfTheRealEngine) {
  dir_.write("config.yml", "agent_id: a\nagent_secret: s\n");
  const auto stem = test_support::unique_container_name("web");
  const auto url = [&](std::string_view which) {
    return "http://" + stem + "/" + std::string(which);
  };
  test_support::ScopedContainer shown(stem + "-shown", {"sleep", "1000"}, true,
                                      {{"zrv.app.appUrl", url("shown")},
                                       {"zrv.app.isVisible", "true"},
                                       {"zrv.app.appName", "Shown"},
                                       {"zrv.app.appIcon", url("icon.png")}});
  test_support::ScopedContainer hidden(
      stem + "-hidden", {"sleep", "1000"}, true,
      {{"zrv.app.appUrl", url("hidden")}, {"zrv.app.isVisible", "yes"}});
  test_support::ScopedContainer unflagged(stem + "-unflagged", {"sleep", "1000"}, true,
                                          {{"zrv.app.appUrl", url("unflagged")}});
  test_support::ScopedContainer stopped(
      stem + "-stopped", {"sleep", "1000"}, false,
      {{"zrv.app.appUrl", url("stopped")}, {"zrv.app.isVisible", "true"}});
  auto real_engine = [] {
    return std::make_unique<parts::deploy::engine_client::SocketEngineClient>(
        test_support::test_engine().socket);
  };
  test_support::RunningWebServer server(context(real_engine));

  for (const auto version : {HttpVersion::Http1, HttpVersion::Http2}) {
    SCOPED_TRACE(test_support::to_string(version));
    const auto reply = web_request(server.port(), version, "GET", "/apps");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto apps = nlohmann::json::parse(reply.body)["apps"];
    EXPECT_EQ(apps["deviceName"], "Zorvane");
    // Other tests' containers may be running too: only ours are looked at.
    std::vector<nlohmann::json> ours;
    for (const auto& app : apps["list"]) {
      if (app["appUrl"].get<std::string>().starts_with("http://" + stem + "/")) ours.push_back(app);
    }
    EXPECT_THAT(ours, testing::UnorderedElementsAre(nlohmann::json{{"appUrl", url("shown")},
                                                                   {"isVisible", true},
                                                                   {"name", "Shown"},
                                                                   {"appIcon", url("icon.png")}},
                                                    nlohmann::json{{"appUrl", url("hidden")},
                                                                   {"isVisible", false},
                                                                   {"name", "Unnamed"},
                                                                   {"appIcon", "none"}}));
  }
  EXPECT_THAT(error_lines(),
              Contains(testing::AllOf(HasSubstr("Container skipped due to missing required labels"),
                                      HasSubstr(url("unflagged")))));
}

}  // namespace
}  // namespace vendari::web_server
