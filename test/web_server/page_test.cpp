// The page itself, in a real browser: headless Chromium loads it from the server, runs its
// script against the server's answers, and leaves screenshots for people to look at.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/server_support.hpp"
#include "parts/runtime/child_process.hpp"
#include "testkit/fake_engine.hpp"
#include "testkit/run_task.hpp"
#include "testkit/running_web_server.hpp"
#include "testkit/temp_dir.hpp"
#include "web_server.hpp"
#include "web_server/connection.hpp"

namespace vendari::web_server {
namespace {

using parts::cc::cc_global::ConnectionMode;
using testing::HasSubstr;
using testing::Not;

// Sets up what the page shows: a config file with the device name, an engine with a fixed
// container listing, and the connection mode. Most tests start a server on context(), load the
// page with chromium() and search the DOM it prints. The server is a local of the test, so it is
// gone before the fixture members it refers to.
class PageTest : public testing::Test {
 protected:
  PageTest() {
    dir_.write("config.yml", "agent_id: a\nagent_secret: s\ndevice_name: Line 3 kiosk\n");
    // Four running containers, of which two may appear: "Service" is marked not visible, and
    // "Script" is visible but has a javascript: address.
    const nlohmann::json listing = nlohmann::json::parse(R"([
      {"Id":"1","Names":["/camera"],"State":"running","Labels":{
        "zrv.app.appUrl":"http://127.0.0.1:9/camera","zrv.app.isVisible":"true",
        "zrv.app.appName":"Camera","zrv.app.appIcon":"/favicon.ico"}},
      {"Id":"2","Names":["/service"],"State":"running","Labels":{
        "zrv.app.appUrl":"http://127.0.0.1:9/hidden-service","zrv.app.isVisible":"false",
        "zrv.app.appName":"Service"}},
      {"Id":"3","Names":["/dashboard"],"State":"running","Labels":{
        "zrv.app.appUrl":"http://127.0.0.1:9/dashboard","zrv.app.isVisible":"true",
        "zrv.app.appName":"Production dashboard"}},
      {"Id":"4","Names":["/script"],"State":"running","Labels":{
        "zrv.app.appUrl":"javascript:document.title='taken'","zrv.app.isVisible":"true",
        "zrv.app.appName":"Script"}}
    ])");
    engine_.on("GET /containers/json?all=false", {.body = listing.dump()});
  }

  // The engine callback and the pointers in the result refer to this fixture, and the mode is
  // shared with it. Each call of the callback makes a new EngineRef to the same engine.
  WebServerContext context() {
    return {.listen = {},
            .connection_mode = mode_,
            .engine = [this] { return std::make_unique<testkit::EngineRef>(engine_); },
            .config_file = dir_.path() / "config.yml",
            .files = &assets::page_files(),
            .blocking = pool_.get_executor(),
            .limits = {}};
  }

  // Runs headless Chromium on the page with a private profile; its standard output.
  std::string chromium(std::uint16_t port, std::vector<std::string> arguments) {
    std::vector<std::string> argv{"chromium", "--headless",
                                  "--no-sandbox",  // tests may run as root
                                  "--disable-gpu", "--no-first-run",
                                  "--user-data-dir=" + (dir_.path() / "profile").string(),
                                  // Long enough for the script's first answers, in virtual time.
                                  "--virtual-time-budget=4000"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
    // Blocks the test for at most two minutes. A browser that cannot be run is recorded as a
    // failure and gives an empty result; a nonzero exit is recorded too, with the browser's error
    // output, but its standard output is still returned.
    const auto result = parts::runtime::run_child_blocking(argv, std::chrono::minutes(2));
    if (!result) {
      ADD_FAILURE() << "cannot run chromium (scripts/install-deps.sh installs it): "
                    << result.error();
      return "";
    }
    EXPECT_EQ(result->exit_status, 0) << result->standard_error;
    return result->standard_output;
  }

  testkit::TempDir dir_;
  net::thread_pool pool_{1};
  testkit::FakeEngine engine_;
  parts::cc::cc_global::SharedConnectionMode mode_ =
      std::make_shared<parts::runtime::AsyncMutex<ConnectionMode>>(ConnectionMode::Online);
};

// The hidden app and the one with a script address must leave no trace in the DOM, neither their
// names nor their addresses.
TEST_F(PageTest, ShowsTheVisibleAppsTheDeviceNameAndTheState) {
  testkit::RunningWebServer server(context());

  const auto dom = chromium(server.port(), {"--dump-dom"});

  EXPECT_THAT(dom, HasSubstr(R"(id="title">Line 3 kiosk<)"));
  EXPECT_THAT(dom, HasSubstr(R"(data-url="http://127.0.0.1:9/camera")"));
  EXPECT_THAT(dom, HasSubstr(R"(data-url="http://127.0.0.1:9/dashboard")"));
  EXPECT_THAT(dom, HasSubstr(">Production dashboard<"));
  EXPECT_THAT(dom, HasSubstr(R"(src="/favicon.ico")"));
  EXPECT_THAT(dom, Not(HasSubstr("hidden-service")));
  EXPECT_THAT(dom, Not(HasSubstr("javascript:")));
  EXPECT_THAT(dom, Not(HasSubstr(">Script<")));
  EXPECT_THAT(dom, HasSubstr(R"(data-state="online">online<)"));
  EXPECT_THAT(dom,
              HasSubstr(R"(sandbox="allow-scripts allow-forms allow-same-origin allow-popups")"));
}

// The page's own script keeps to web addresses whatever "/apps" says: here a server that lists
// what the agent's own would leave out.
TEST_F(PageTest, OffersOnlyWebAddressesWhateverTheAppsAnswerSays) {
  // The raw string needs the delimiter x because the text itself contains a parenthesis followed
  // by a quote, in "alert(1)", which would end a plain raw string. Five entries lack an absolute
  // web address; the leading space and mixed case in " JavaScript:" test a filter that compares
  // only the exact prefix.
  const std::string apps = nlohmann::json::parse(R"x({"apps":{"deviceName":"Stand-in","list":[
    {"appIcon":"none","appUrl":"javascript:document.title='taken'","isVisible":true,"name":"Script"},
    {"appIcon":"none","appUrl":" JavaScript:alert(1)","isVisible":true,"name":"Spaced"},
    {"appIcon":"none","appUrl":"data:text/html,<b>x</b>","isVisible":true,"name":"Data"},
    {"appIcon":"none","appUrl":"/assets/index-d106aabd.css","isVisible":true,"name":"Relative"},
    {"appIcon":"none","appUrl":7,"isVisible":true,"name":"Number"},
    {"appIcon":"none","appUrl":"https://127.0.0.1:9/secure","isVisible":true,"name":"Secure"},
    {"appIcon":"none","appUrl":"http://127.0.0.1:9/plain","isVisible":true,"name":"Plain"}
  ]}})x")
                               .dump();
  parts::runtime::SystemClock clock;
  const message::Handler handler =
      [&](message::Request request) -> net::awaitable<message::Response> {
    const auto path = message::path_of(request.target);
    if (path == "/apps") {
      co_return message::Response{.status = 200, .content_type = "application/json", .body = apps};
    }
    if (path == "/state") {
      co_return message::Response{.body = std::string(R"({"state":"online"})")};
    }
    // The root is answered separately, since stripping its slash would leave an empty path, which
    // names no file.
    if (path == "/") {
      co_return message::Response{.body = *assets::page_files().find("index.html")};
    }
    // Bundle names have no leading slash and a path with one finds nothing, so it is cut off here.
    // The content type depends only on the text after the last dot and can take the path as it is.
    const auto file = assets::page_files().find(path.substr(1));
    if (!file) co_return message::Response{.status = 404, .body = std::string("Not Found")};
    co_return message::Response{.content_type = assets::content_type_for(path), .body = *file};
  };
  // The handler, the clock and the apps text are used by reference, so they are declared before
  // the server and outlive it. Each connection gets its own load, so no request cap is shared
  // here.
  cloud::server_support::LoopbackListener server(0, [&](net::ip::tcp::socket socket) {
    return connection::serve(std::move(socket), handler, {}, clock, nullptr,
                             std::make_shared<message::ServerLoad>());
  });

  const auto dom = chromium(server.port(), {"--dump-dom"});

  EXPECT_THAT(dom, HasSubstr(R"(id="title">Stand-in<)"));
  EXPECT_THAT(dom, HasSubstr(R"(data-url="https://127.0.0.1:9/secure")"));
  EXPECT_THAT(dom, HasSubstr(R"(data-url="http://127.0.0.1:9/plain")"));
  for (const auto* left_out : {">Script<", ">Spaced<", ">Data<", ">Relative<", ">Number<"}) {
    EXPECT_THAT(dom, Not(HasSubstr(left_out)));
  }
  // The word occurs only in the script address, so its absence shows both that the address was not
  // put into the page and that it did not run and set the title.
  EXPECT_THAT(dom, Not(HasSubstr("taken")));
}

TEST_F(PageTest, ShowsOfflineWhileTheAgentIsAutonomous) {
  // The mode is changed before the server starts, so the page's first state answer already says
  // offline. The lambda is a temporary that lives to the end of this statement; run_task finishes
  // the coroutine, which uses its captured this, within that time.
  testkit::run_task(
      [this]() -> net::awaitable<void> { *co_await mode_->lock() = ConnectionMode::Autonomous; }());
  testkit::RunningWebServer server(context());

  const auto dom = chromium(server.port(), {"--dump-dom"});

  EXPECT_THAT(dom, HasSubstr(R"(data-state="offline">offline<)"));
  // The apps stay listed while the agent is offline.
  EXPECT_THAT(dom, HasSubstr(R"(data-url="http://127.0.0.1:9/camera")"));
}

// Screenshots at a 7-inch device screen's size and a desktop browser's, kept in the build
// directory as an artifact of the test run.
TEST_F(PageTest, LeavesScreenshots) {
  testkit::RunningWebServer server(context());
  const std::filesystem::path artifacts = VENDARI_ARTIFACTS_DIR;
  std::filesystem::create_directories(artifacts);

  for (const auto& [name, size] : {std::pair{"app-screen-7inch.png", "1024,600"},
                                   std::pair{"app-screen-desktop.png", "1440,900"}}) {
    SCOPED_TRACE(name);
    const auto file = artifacts / name;
    // An image left by an earlier run would otherwise pass the check below even if the browser
    // wrote nothing.
    std::filesystem::remove(file);
    chromium(server.port(), {"--hide-scrollbars", "--window-size=" + std::string(size),
                             "--screenshot=" + file.string()});
    std::ifstream in(file, std::ios::binary);
    // Eight zero bytes to start with: if the file is missing or too short, the read leaves some of
    // them in place and the comparison with the PNG signature fails.
    std::string signature(8, '\0');
    in.read(signature.data(), 8);
    EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n");
  }
}

}  // namespace
}  // namespace vendari::web_server
