/*
 * Checks a web server that answers from a bundle of files, from container labels listed by an
 * engine ("/apps") and from a shared connection mode ("/state"). A test prepares the fixture's
 * configuration file and engine replies, passes a context built from them to a server, and then
 * compares the replies and the captured log lines. Some tests talk to a running server over
 * loopback sockets in HTTP/1 and HTTP/2, others call the method that builds the app list directly.
 * The engine behind the server is a scripted fake, one that holds its calls until a gate opens, or
 * a real one reached through its socket. The context points into the fixture and the test's own
 * locals, so a server has to end before them.
 */
#include "web_server.hpp"

#include <atomic>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <nlohmann/json.hpp>

#include "testkit/fake_engine.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/manual_clock.hpp"
#include "testkit/run_task.hpp"
#include "testkit/running_web_server.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_engine.hpp"
#include "testkit/web_client.hpp"
#include "web_server/http2.hpp"

namespace vendari::web_server {
namespace {

using namespace std::literals;
using parts::cc::cc_global::ConnectionMode;
using testing::Contains;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testkit::HttpVersion;
using testkit::web_request;
using testkit::WebReply;

constexpr std::string_view kCss = "/assets/index-d106aabd.css";
// Serves both as the key under which the fake engine's reply is registered and as the request text
// expected back from it, so a change in how the server asks for the list shows up here. With
// "all=false" the engine leaves out containers that are not running.
constexpr std::string_view kListRunning = "GET /containers/json?all=false";

// A page whose index.html holds a byte that is not UTF-8.
const assets::Bundle kFiles(std::vector<assets::File>{{"index.html", "<p>caf\xe9</p>"},
                                                      {"favicon.ico", "\0\0\1\0"sv},
                                                      {"vite.svg", "<svg/>"},
                                                      {"assets/index-d106aabd.css", "body{}"}});

// An engine whose listing waits until the test opens the gate, so that "/apps" requests keep
// their connections busy for as long as a test needs.
struct EngineGate {
  // Atomic because a test sets it while a waiting call polls it, possibly on another thread.
  std::atomic<bool> open{false};
  // The number of calls waiting now. Tests wait for it to reach the count they sent, which shows
  // that those requests are being handled and not merely sent.
  std::atomic<int> held{0};
};

// Answers whatever it is asked with an empty list, but not before the gate is open. A test that
// sends requests through it has to open the gate to get their replies.
class GatedEngine final : public parts::deploy::engine_client::EngineClient {
 public:
  // Clients made by one factory share one gate, so "held" counts over the connections together and
  // a single store to "open" releases them all.
  explicit GatedEngine(std::shared_ptr<EngineGate> gate) : gate_(std::move(gate)) {}

  net::awaitable<testkit::EngineResult<testkit::EngineReply>> call(
      testkit::EngineRequest) override {
    // Counted before the first wait, so a test that sees the count knows the call has begun.
    ++gate_->held;
    net::steady_timer poll(co_await net::this_coro::executor);
    while (!gate_->open) {
      poll.expires_after(1ms);
      // Waiting on a timer gives the thread back between polls, so other connections are still
      // served meanwhile. With as_tuple a failed wait comes back as a value, dropped here, and not
      // as an exception; the loop then looks at the gate again.
      co_await poll.async_wait(net::as_tuple(net::use_awaitable));
    }
    --gate_->held;
    co_return testkit::EngineReply{.status = 200, .body = "[]"};
  }
  net::awaitable<testkit::EngineResult<testkit::EngineStream>> open(
      testkit::EngineRequest) override {
    // There is no co_await or co_return here, so this is a plain function: it throws at the call
    // itself and not when the result is awaited.
    throw std::logic_error("the web server never streams from the engine");
  }

 private:
  std::shared_ptr<EngineGate> gate_;
};

// A client on the device's network: tests use other loopback addresses for them, which the
// server does not take for the device itself.
net::ip::address network_host(int number) {
  // The number becomes the last part of the address, so 2 gives 127.0.0.2. It has to lie within 0
  // to 255, or make_address_v4 throws; 1 would be the usual loopback address, which stands for the
  // device.
  return net::ip::make_address_v4("127.0.0." + std::to_string(number));
}

// Holds what a server's context refers to. The servers are locals of the test bodies, so they are
// destroyed before these members.
class WebServerFixture {
 protected:
  // Gives the settings that tests start from; those that need other limits, another clock or a set
  // port change the returned value before handing it to a server. The file bundle is passed by
  // pointer, so a bundle other than the default has to outlive the server. The configuration file
  // is only named here: writing it is left to the test.
  WebServerContext context(parts::deploy::engine_client::EngineClientFactory engine,
                           const assets::Bundle* files = &kFiles) {
    // No port is chosen here; tests read the one in use from the running server.
    return {.listen = {},
            .connection_mode = mode_,
            .engine = std::move(engine),
            .config_file = dir_.path() / "config.yml",
            .files = files,
            .blocking = {pool_.get_executor()},
            .limits = {}};
  }
  // The clients refer to the fixture's one engine, so replies registered with on() reach whichever
  // client asks, and requests() gathers what they asked. The factory captures this and must not be
  // used after the fixture is gone.
  parts::deploy::engine_client::EngineClientFactory fake_engine() {
    return [this] { return std::make_unique<testkit::EngineRef>(engine_); };
  }
  // The factory owns a share of the gate, so the gate stays alive as long as the factory or a
  // client made by it does.
  parts::deploy::engine_client::EngineClientFactory gated_engine() {
    return [gate = gate_] { return std::make_unique<GatedEngine>(gate); };
  }
  // Keeps the order of logging. Both the level and the target have to match, so the warning about
  // left-out lines is not among these; the test for it reads the whole log.
  std::vector<std::string> error_lines() const {
    std::vector<std::string> out;
    for (const auto& record : log_.records()) {
      if (record.level == spdlog::level::err && record.target == "vendari::web_server") {
        out.push_back(record.line);
      }
    }
    return out;
  }

  testkit::TempDir dir_;
  net::thread_pool pool_{1};
  testkit::ManualClock clock_;  // outlives the servers that a test starts
  testkit::FakeEngine engine_;
  std::shared_ptr<EngineGate> gate_ = std::make_shared<EngineGate>();
  // The server and the test hold the same object, so a change made under its lock shows in the
  // next "/state" reply. The starting value, Autonomous, is reported as "offline".
  parts::cc::cc_global::SharedConnectionMode mode_ =
      std::make_shared<parts::runtime::AsyncMutex<ConnectionMode>>(ConnectionMode::Autonomous);
  testkit::LogCapture log_;
};

struct RouteCase {
  // Becomes part of the test's name, so it has to be unique in its table and made of letters and
  // digits.
  std::string name;
  std::string method;
  std::string target;
  unsigned status;
  // Empty means that the reply must carry no content type, not that the type does not matter.
  std::optional<std::string> content_type;
  // Compared byte for byte, zero bytes included; a row with such bytes needs the "s" suffix, or
  // its text would end at the first one.
  std::string body;
};

class WebServerRoutes : public WebServerFixture,
                        public testing::TestWithParam<std::tuple<RouteCase, HttpVersion>> {};

// Runs each row over both HTTP versions. The configuration and the engine reply are there for the
// "/apps" rows and do no harm to the others.
TEST_P(WebServerRoutes, AnswersByPathAlone) {
  const auto& [route, version] = GetParam();
  dir_.write("config.yml", "agent_id: a\nagent_secret: s\ndevice_name: Kiosk\n");
  engine_.on(std::string(kListRunning), {.body = "[]"});
  testkit::RunningWebServer server(context(fake_engine()));

  const WebReply reply = web_request(server.port(), version, route.method, route.target);

  EXPECT_EQ(reply.status, route.status);
  EXPECT_EQ(reply.content_type, route.content_type);
  EXPECT_EQ(reply.body, route.body);
}

// The byte E9 followed by "<" is not valid UTF-8, so the page served as text has the replacement
// character U+FFFD in its place, which is EF BF BD in UTF-8. Asked for by name, the same file
// comes back with its bytes unchanged.
const std::string kIndexAsText = "<p>caf\xef\xbf\xbd</p>";
const std::string kNoApps = R"({"apps":{"deviceName":"Kiosk","list":[]}})";

// The rows pin down how a path finds its file. The query is cut off first, for the lookup and for
// the type. Inside the path an empty or "." segment is skipped, but right after the leading slash
// it makes the lookup fail; ".." is not resolved, percent escapes are not decoded and case counts.
// The type comes from the path as asked: "/assets/index-d106aabd.css/" finds the file, yet no
// longer ends in ".css" and is sent as an octet stream. Twenty rows with two versions make forty
// tests.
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
      return std::get<0>(param_info.param).name + testkit::to_string(std::get<1>(param_info.param));
    });

class WebServerTest : public WebServerFixture, public testing::Test {};

// Checks that clients get short fixed texts while the log says what failed, over both HTTP
// versions on one server.
TEST_F(WebServerTest, FailuresAreLoggedWithTheirOwnLines) {
  // Declared before the server, which keeps a pointer to it.
  const assets::Bundle without_index(std::vector<assets::File>{{"favicon.ico", "x"}});
  // Nothing creates this socket in the fresh directory, so connecting to it fails and the listing
  // with it.
  auto no_engine = [socket = dir_.path() / "missing.sock"] {
    return std::make_unique<parts::deploy::engine_client::SocketEngineClient>(socket);
  };
  testkit::RunningWebServer server(context(no_engine, &without_index));

  for (const auto version : {HttpVersion::Http1, HttpVersion::Http2}) {
    SCOPED_TRACE(testkit::to_string(version));
    const auto index = web_request(server.port(), version, "GET", "/");
    EXPECT_EQ(index.status, 500u);
    EXPECT_EQ(index.body, "Internal Server Error");
    const auto apps = web_request(server.port(), version, "GET", "/apps");
    EXPECT_EQ(apps.status, 500u);
    EXPECT_EQ(apps.body, "Failed to fetch app info");
    EXPECT_EQ(apps.content_type, std::nullopt);
    // The logged path keeps the double slash and loses the query: "//x.png?q" is shown as
    // "//x.png".
    const auto missing = web_request(server.port(), version, "GET", "//x.png?q");
    EXPECT_EQ(missing.status, 404u);
  }
  const auto lines = error_lines();
  EXPECT_THAT(lines, Contains(EndsWith("ERROR: Error reading index.html\n")));
  EXPECT_THAT(lines, Contains(HasSubstr("ERROR: Failed to list containers: ")));
  EXPECT_THAT(lines, Contains(EndsWith("ERROR: File not found: //x.png\n")));
}

TEST_F(WebServerTest, StateFollowsTheSharedMode) {
  testkit::RunningWebServer server(context(fake_engine()));
  // The lambda's capture lives in the temporary closure, not in the coroutine, so the task has to
  // finish within this statement, as run_task sees to. The lock is also a temporary: it is
  // released once the assignment is done, before the server is asked.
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
  // Port 0 lets the system choose a free port. The acceptor is bound and listening once
  // constructed, without the io_context being run, and holds the port until the test ends.
  net::ip::tcp::acceptor taken(io, {net::ip::address_v4::loopback(), 0});
  auto settings = context(fake_engine());
  settings.listen = {net::ip::address_v4::loopback(), taken.local_endpoint().port()};
  testkit::RunningWebServer server(std::move(settings));

  // The failure to listen does not come out of the constructor as an exception: the server has
  // ended, and the reason is in the log.
  EXPECT_TRUE(server.ended());
  EXPECT_THAT(
      error_lines(),
      Contains(HasSubstr(fmt::format("ERROR: Web server error: cannot listen on 127.0.0.1:{}",
                                     taken.local_endpoint().port()))));
}

// "Connection: close" makes the server close after the reply, which is what lets
// read_until_closed() return with the whole of it.
constexpr std::string_view kHeldApps = "GET /apps HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";

// Hosts on the network, however many connections they open and however busy they keep them,
// get a few places each and never the ones kept for the device's own screen.
TEST_F(WebServerTest, TheNetworkCannotShutOutTheDevice) {
  dir_.write("config.yml", "agent_id: a\nagent_secret: s\n");
  // Of six places two are kept for the device, which leaves four for the network. Two hosts with
  // two connections each fill those four and also reach their own limit.
  auto settings = context(gated_engine());
  settings.limits.max_connections = 6;
  settings.limits.max_connections_per_source = 2;
  settings.limits.connections_kept_for_device = 2;
  testkit::RunningWebServer server(std::move(settings));
  std::vector<std::unique_ptr<testkit::RawConnection>> held;
  for (const int host : {2, 3}) {
    for (int index = 0; index < 2; ++index) {
      held.push_back(std::make_unique<testkit::RawConnection>(server.port(), network_host(host)));
      held.back()->send(kHeldApps);
    }
  }
  // Goes on only when the four requests are inside the engine. Before that a connection could
  // still count as idle and be closed to make room, and the refusals below would prove nothing.
  ASSERT_TRUE(testkit::wait_until([&] { return gate_->held == 4; }));

  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    testkit::RawConnection more_of_a_host(server.port(), network_host(2));
    // An empty string means the connection was closed without a byte of reply. This host already
    // has its two places, and trying again does not wear the limit down.
    EXPECT_EQ(more_of_a_host.read_until_closed(), "");
  }
  // This host has no connection yet, so its own limit does not stop it; the four places open to
  // the network are simply taken.
  testkit::RawConnection another_host(server.port(), network_host(4));
  EXPECT_EQ(another_host.read_until_closed(), "");

  // Both places the device keeps, at once.
  testkit::Http2Connection screen(server.port());
  // Opened without a network host, and kept open beside the first, so the two reserved places are
  // in use at the same time while the network's four are still busy.
  testkit::Http2Connection other_screen(server.port());
  for (auto* device : {&screen, &other_screen}) {
    const auto state = device->submit("GET", "/state");
    ASSERT_TRUE(device->exchange({state}));
    EXPECT_EQ(device->stream(state).reply.body, R"({"state":"offline"})");
  }

  gate_->open = true;
  for (auto& connection : held) {
    EXPECT_THAT(connection->read_until_closed(), testing::Optional(HasSubstr(R"("list":[])")));
  }
  // The places of connections that ended are free again.
  EXPECT_TRUE(testkit::wait_until([&] {
    // Places are freed some time after the replies are read. Until then the server may close the
    // new connection without an answer, which web_request reports by throwing; that counts as "not
    // yet" and wait_until tries again.
    try {
      return web_request(server.port(), HttpVersion::Http1, "GET", "/state", network_host(4))
                 .status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }));
}

// A full server makes room for a newcomer by closing the connection that has been idle
// longest; a connection whose request is being handled is not idle, however old.
TEST_F(WebServerTest, AFullServerClosesItsLongestIdleConnectionForANewOne) {
  dir_.write("config.yml", "agent_id: a\nagent_secret: s\n");
  auto settings = context(gated_engine());
  // Three places, none reserved, so the three connections below fill the server and the fourth
  // client needs one of theirs.
  settings.limits.max_connections = 3;
  settings.limits.connections_kept_for_device = 0;
  // With the manual clock the test decides how long a connection has been idle, however slowly the
  // machine runs.
  settings.clock = &clock_;
  testkit::RunningWebServer server(std::move(settings));
  // Connected at 0 s and thus the oldest. The wait for "held" makes sure it is being handled
  // before the clock moves.
  testkit::RawConnection busy(server.port(), network_host(2));
  busy.send(kHeldApps);
  ASSERT_TRUE(testkit::wait_until([&] { return gate_->held == 1; }));
  // Sends one request and checks the answer. It is used first to leave a connection idle from a
  // known time, and later to show that a connection still works.
  const auto answered = [](testkit::Http2Connection& client) {
    const auto state = client.submit("GET", "/state");
    return client.exchange({state}) && client.stream(state).reply.status == 200;
  };
  // The two idle clients are last active at 1 s and 2 s, and the newcomer arrives at 3 s. They
  // have then been idle for 2 s and 1 s, so the first of them has to give way.
  clock_.advance(1s);
  testkit::Http2Connection idle_longer(server.port(), network_host(3));
  ASSERT_TRUE(answered(idle_longer));
  clock_.advance(1s);
  testkit::Http2Connection idle_shorter(server.port(), network_host(4));
  ASSERT_TRUE(answered(idle_shorter));
  clock_.advance(1s);

  EXPECT_EQ(web_request(server.port(), HttpVersion::Http1, "GET", "/state", network_host(5)).body,
            R"({"state":"offline"})");

  EXPECT_FALSE(idle_longer.ping());
  EXPECT_TRUE(answered(idle_shorter));
  gate_->open = true;
  // The oldest connection was spared because its request was still in hand, and it gets its full
  // answer once the gate opens.
  EXPECT_THAT(busy.read_until_closed(), testing::Optional(HasSubstr("HTTP/1.1 200 OK")));
}

struct NotFoundCase {
  std::string name;
  std::string path;
  // What the log line has to show after "File not found: ", with escapes and cut applied.
  std::string shown;
};
// GoogleTest finds this by argument lookup and uses it to print a parameter. Without it a failure
// would dump the whole row, control bytes and long paths included.
void PrintTo(const NotFoundCase& row, std::ostream* out) {
  *out << row.name;
}
class NotFoundLine : public WebServerFixture,
                     public testing::TestWithParam<std::tuple<NotFoundCase, HttpVersion>> {};

// The path is the client's choice: a control character in it must not reach a terminal or a
// log reader as one, and a long one must not make a long line.
TEST_P(NotFoundLine, ShowsThePathPrintableAndCut) {
  const auto& [row, version] = GetParam();
  testkit::RunningWebServer server(context(fake_engine()));

  // The query is added here, and the comparison below runs to the end of the line, so a logged
  // "?q" would fail the test.
  EXPECT_EQ(web_request(server.port(), version, "GET", row.path + "?q").status, 404u);

  EXPECT_THAT(error_lines(), Contains(EndsWith("ERROR: File not found: " + row.shown + "\n")));
}

const std::string kLongName(300, 'a');

// Escaping and cutting have one row each or more. A slash and 300 letters are 301 bytes, of which
// 256 are shown. In the last row the slash and 254 letters fill 255 bytes and a two-byte character
// takes bytes 256 and 257; cutting at 256 would split it, so 255 bytes are shown of 255 + 2 + 3 =
// 260. In the first row the literal is split because "\x9b2" would be read as one hex escape.
INSTANTIATE_TEST_SUITE_P(
    Paths, NotFoundLine,
    testing::Combine(
        testing::Values(
            NotFoundCase{"C1ControlIsEscaped",
                         "/x\xc2\x9b"
                         "2J",
                         "/x\\u009b2J"},
            NotFoundCase{"BytesThatAreNotUtf8AreEscaped", "/\xff\xfe.png", "/\\xff\\xfe.png"},
            NotFoundCase{"OtherUtf8StaysAsItIs", "/caf\xc3\xa9", "/caf\xc3\xa9"},
            NotFoundCase{"LongPathIsCut", "/" + kLongName,
                         "/" + kLongName.substr(0, 255) + "... (301 bytes)"},
            NotFoundCase{"CutKeepsACharacterWhole", "/" + kLongName.substr(0, 254) + "\xc3\xa9xyz",
                         "/" + kLongName.substr(0, 254) + "... (260 bytes)"}),
        testing::Values(HttpVersion::Http1, HttpVersion::Http2)),
    [](const testing::TestParamInfo<std::tuple<NotFoundCase, HttpVersion>>& param_info) {
      return std::get<0>(param_info.param).name + testkit::to_string(std::get<1>(param_info.param));
    });

// HTTP/2 frames for a client that writes its own header blocks.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  const auto length = payload.size();
  // The nine bytes of an HTTP/2 frame header: a 24-bit length, type, flags and a 32-bit stream
  // number, high byte first. The casts keep the low eight bits of each shift, so a payload of 3909
  // bytes gives 00 0F 45. The length has to fit in 24 bits.
  std::string bytes{static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                    static_cast<char>(length),       static_cast<char>(type),
                    static_cast<char>(flags),        static_cast<char>(stream >> 24),
                    static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
                    static_cast<char>(stream)};
  return bytes.append(payload);
}

// Both flags are set, so the request has no body and its header block is complete in this one
// frame. A client's stream numbers have to be odd and rising.
std::string request_frame(std::uint32_t stream, std::string_view header_block) {
  return frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, stream,
               header_block);
}

// Reads the server's frames until `streams` more streams have ended; false when the server
// ends the connection or the connection itself first.
bool read_until_ended(testkit::RawConnection& client, int streams) {
  while (streams > 0) {
    const auto head = client.read_exactly(9);
    if (!head) return false;
    // Goes through unsigned char because a plain char may be signed, and a byte from 0x80 up would
    // then turn into a huge size.
    const auto byte = [&](std::size_t at) {
      return static_cast<std::size_t>(static_cast<unsigned char>((*head)[at]));
    };
    const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    const auto type = byte(3);
    const auto flags = byte(4);
    // The payload is read and dropped so that the next read starts at a frame boundary; an empty
    // one needs no read.
    if (length > 0 && !client.read_exactly(length)) return false;
    if (type == NGHTTP2_GOAWAY) return false;
    // The types are checked along with the flag because the same bit means an acknowledgement in
    // SETTINGS and PING frames. RST_STREAM ends a stream whatever its flags.
    const bool ends =
        type == NGHTTP2_RST_STREAM || ((type == NGHTTP2_HEADERS || type == NGHTTP2_DATA) &&
                                       (flags & NGHTTP2_FLAG_END_STREAM) != 0);
    if (ends) --streams;
  }
  return true;
}

// One long path in the header decoder's table, then requests that name it by its index with a
// few bytes each: however many, the log gets a few short lines, and later one line that says
// how many were left out.
TEST_F(WebServerTest, NotFoundLinesAreRationedHoweverCheapTheRequests) {
  auto settings = context(fake_engine());
  settings.clock = &clock_;
  const auto& limits = settings.limits;
  // The counts and the warning text expected below are worked out from these two defaults, so a
  // change of either stops the test here with a clear reason.
  ASSERT_EQ(limits.max_not_found_lines, 10u);
  ASSERT_EQ(limits.not_found_lines_period, 1min);
  testkit::RunningWebServer server(std::move(settings));
  // 3900 bytes with the slash, chosen to fit the decoder's default table of 4096 bytes. An entry
  // costs its name, its value and 32 bytes: 5 + 3900 + 32 = 3937 for the path and 10 + 1 + 32 = 43
  // for the authority, 3980 together. A longer path could be evicted, and the indexes used later
  // would then be wrong.
  const std::string path = "/" + std::string(3899, 'p');
  // :method GET and :scheme http from the static table; :path and :authority as literals that
  // enter the dynamic table, the path's length a 7-bit prefixed integer (3900 = 127 + 3773).
  std::string first_block = "\x82\x86\x44\x7f";
  // The rest of the length goes out seven bits at a time, low bits first: 3773 = 29 * 128 + 61, so
  // this byte is 61 with the continuation bit set, 0xBD.
  first_block += static_cast<char>(0x80 | (3773 & 0x7f));
  // The remaining 29 is below 128, so it is the last byte and has no continuation bit.
  first_block += static_cast<char>(3773 >> 7);
  first_block += path;
  // The literal is split before the "a", which would otherwise be taken as one more digit of the
  // hex escape.
  first_block +=
      "\x41\x01"
      "a";
  // The table's newest entry is 62 (:authority), the one before 63 (:path).
  const std::string indexed_block = "\x82\x86\xbf\xbe";
  testkit::RawConnection client(server.port());
  std::size_t sent = 0;
  const auto send = [&](const std::string& bytes) {
    client.send(bytes);
    sent += bytes.size();
  };
  // A client has to open with the preface and a SETTINGS frame, here an empty one. Stream 1 then
  // puts the two entries into the decoder's table.
  send(std::string(http2::kPreface) + frame(NGHTTP2_SETTINGS, 0, 0, "") +
       request_frame(1, first_block));
  ASSERT_TRUE(read_until_ended(client, 1));
  std::uint32_t stream = 3;
  constexpr int kBatches = 50;
  constexpr int kBatch = 20;  // within the connection's stream limit
  // Waiting for each batch keeps at most 20 streams open. The client sends no WINDOW_UPDATE and
  // needs none: 1001 bodies of "Not Found" come to 9009 bytes, well under HTTP/2's default
  // connection window of 65535.
  for (int batch = 0; batch < kBatches; ++batch) {
    std::string requests;
    for (int index = 0; index < kBatch; ++index, stream += 2) {
      // Nine bytes of frame header and four of indexes, 13 bytes for a path of 3900. Indexed
      // fields add nothing to the table, so 62 and 63 go on naming the same entries.
      requests += request_frame(stream, indexed_block);
    }
    send(requests);
    ASSERT_TRUE(read_until_ended(client, kBatch)) << "batch " << batch;
  }

  // Sums the lines of every record, whatever its level or source, so the bound below would also
  // catch another message written once per request.
  std::size_t logged = 0;
  std::vector<std::string> not_found;
  for (const auto& record : log_.records()) {
    logged += record.line.size();
    if (record.line.find("File not found") != std::string::npos) not_found.push_back(record.line);
  }
  const auto shown = path.substr(0, 256) + "... (3900 bytes)\n";
  EXPECT_EQ(not_found.size(), 10u);
  EXPECT_THAT(not_found, testing::Each(EndsWith("ERROR: File not found: " + shown)));
  EXPECT_LT(logged, 10 * 400u) << "from " << sent << " bytes sent";

  // A minute on, the connection has gone idle: a new one asks once more.
  clock_.advance(1min);
  testkit::RawConnection later(server.port());
  // The header table belongs to one connection, so the path has to be sent in full again, and
  // stream numbers start over at 1.
  later.send(std::string(http2::kPreface) + frame(NGHTTP2_SETTINGS, 0, 0, "") +
             request_frame(1, first_block));
  ASSERT_TRUE(read_until_ended(later, 1));
  const auto lines = log_.lines();
  ASSERT_GE(lines.size(), 2u);
  // The warning comes just before the first line of the new period. Its count is the requests less
  // the lines written: 1 + 50 * 20 - 10 = 991.
  EXPECT_THAT(lines[lines.size() - 2],
              EndsWith(R"(WARN: Left out 991 "File not found" lines: at most 10 are logged )"
                       "every 60 s\n"));
  EXPECT_THAT(lines.back(), EndsWith("ERROR: File not found: " + shown));
}

// The labels and what becomes of them, from an engine listing that a real engine would give
// only with much staging; the real engine's own listing is the next test's.
TEST_F(WebServerTest, AppsComeFromLabelsInTheEnginesOrder) {
  dir_.write("config.yml", "agent_id: a\nagent_secret: s\ndevice_name: Hall kiosk\n");
  // Containers 1 to 3 have both required labels, the URL and the visibility flag, and are listed;
  // 4 and 5 lack one of them, 6 and 7 have no labels, whether empty or null. Just "true" in this
  // spelling makes an app visible: "yes" and "True" are listed with isVisible false. A missing
  // name becomes "Unnamed", but the empty name of container 3 stays empty.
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
  // This server is not started: the list is asked for by a direct call, so no port or connection
  // is involved.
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
  // The JSON library keeps an object's keys sorted, so "appName" comes before "appUrl" in the
  // logged labels, and the text can be matched up to the comma.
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

struct AppUrlCase {
  std::string name;
  std::string url;
  bool listed;
};
void PrintTo(const AppUrlCase& row, std::ostream* out) {
  *out << row.name;
}
class AppUrl : public WebServerFixture, public testing::TestWithParam<AppUrlCase> {};

// The page opens an app's URL in its frame, where a "javascript:" URL would run as the page
// itself: only http and https URLs are listed.
TEST_P(AppUrl, IsListedOnlyForTheWeb) {
  dir_.write("config.yml", "agent_id: a\nagent_secret: s\n");
  // The outer braces hold a single element that is itself an object, so the library makes an array
  // of one container from them.
  const nlohmann::json listing = {
      {{"Id", "1"},
       {"Names", {"/app"}},
       {"State", "running"},
       {"Labels", {{"zrv.app.appUrl", GetParam().url}, {"zrv.app.isVisible", "true"}}}}};
  engine_.on(std::string(kListRunning), {.body = listing.dump()});
  WebServer server(context(fake_engine()));

  const auto apps = testkit::run_task(server.get_visible_apps_json());

  ASSERT_TRUE(apps.has_value()) << apps.error();
  // The declaration copies the list out, so it stays valid after the parsed document, a temporary,
  // is gone.
  const auto list = nlohmann::json::parse(*apps)["apps"]["list"];
  if (GetParam().listed) {
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["appUrl"], GetParam().url);
    EXPECT_THAT(error_lines(), testing::IsEmpty());
  } else {
    EXPECT_EQ(list, nlohmann::json::array());
    EXPECT_THAT(error_lines(),
                Contains(HasSubstr("Container skipped: its app URL is not http or https: {")));
  }
}

// The check goes by what is allowed, so the refused rows need not be known kinds. The relative,
// scheme-relative and empty rows have no scheme at all and are refused as well.
INSTANTIATE_TEST_SUITE_P(
    Urls, AppUrl,
    testing::Values(AppUrlCase{"Http", "http://10.0.0.9:8080/app?x=1#top", true},
                    AppUrlCase{"Https", "https://kiosk.example/", true},
                    AppUrlCase{"SchemeInCapitals", "HTTPS://10.0.0.9:81", true},
                    AppUrlCase{"Javascript", "javascript:alert(document.cookie)", false},
                    AppUrlCase{"JavascriptInCapitals", "JavaScript:alert(1)", false},
                    AppUrlCase{"Data", "data:text/html,<script>alert(1)</script>", false},
                    AppUrlCase{"Vbscript", "vbscript:msgbox(1)", false},
                    AppUrlCase{"Ftp", "ftp://10.0.0.9/", false},
                    // Browsers drop leading spaces and inner tabs or line breaks of a URL.
                    AppUrlCase{"LeadingSpaceBeforeJavascript", " javascript:alert(1)", false},
                    AppUrlCase{"TabInsideTheScheme", "java\tscript:alert(1)", false},
                    AppUrlCase{"Relative", "/assets/index-d106aabd.css", false},
                    AppUrlCase{"SchemeRelative", "//10.0.0.9:81/", false},
                    AppUrlCase{"Empty", "", false}),
    [](const testing::TestParamInfo<AppUrlCase>& param_info) { return param_info.param.name; });

// Labels come from the deployments and names from the engine: in the lines that show them,
// controls that JSON leaves as they are (a C1 escape sequence start, DEL) are escaped too.
TEST_F(WebServerTest, SkippedContainerLinesAreEscaped) {
  dir_.write("config.yml", "agent_id: a\nagent_secret: s\n");
  const nlohmann::json listing = nlohmann::json::parse(R"([
    {"Id":"1","Names":["/a\u009b2J"],"State":"running","Labels":{}},
    {"Id":"2","Names":["/b"],"State":"running","Labels":{"zrv.app.appName":"b\u009b2J\u007f"}},
    {"Id":"3","Names":["/c"],"State":"running","Labels":{
      "zrv.app.appUrl":"javascript:\u009b2J","zrv.app.isVisible":"true"}}
  ])");
  engine_.on(std::string(kListRunning), {.body = listing.dump()});
  WebServer server(context(fake_engine()));

  ASSERT_TRUE(testkit::run_task(server.get_visible_apps_json()).has_value());

  const auto lines = error_lines();
  // One line per skipped container in the listing's order, which is what the indexes below rely
  // on.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], EndsWith(R"(Container skipped (no labels): ["/a\u009b2J"])"
                                 "\n"));
  EXPECT_THAT(lines[1], HasSubstr(R"({"zrv.app.appName":"b\u009b2J\x7f"})"));
  EXPECT_THAT(lines[2], HasSubstr(R"("zrv.app.appUrl":"javascript:\u009b2J")"));
  for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr("\xc2\x9b")));
}

struct DeviceNameCase {
  std::string name;
  // Added after the two agent lines, so it has to be whole YAML lines with their line breaks, or
  // nothing.
  std::string config;
  std::string expected;
};
class DeviceName : public WebServerFixture, public testing::TestWithParam<DeviceNameCase> {};

TEST_P(DeviceName, ComesFromTheConfigurationReadAnew) {
  engine_.on(std::string(kListRunning), {.body = "[]"});
  WebServer server(context(fake_engine()));
  // Written after the server is built, so the name can only come from a read made during the call.
  dir_.write("config.yml", "agent_id: a\nagent_secret: s\n" + GetParam().config);

  const auto apps = testkit::run_task(server.get_visible_apps_json());

  ASSERT_TRUE(apps.has_value()) << apps.error();
  EXPECT_EQ(nlohmann::json::parse(*apps)["apps"]["deviceName"], GetParam().expected);
}

// "Zorvane" stands in when the name is missing or is not plain text, such as a list. An empty name
// is a given one and stays empty, and 0042 keeps its zeros because it is not turned into a number.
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
  // The unique stem goes into the names and into the label URLs, by which the test later picks its
  // own containers out of the list.
  const auto stem = testkit::unique_container_name("web");
  const auto url = [&](std::string_view which) {
    return "http://" + stem + "/" + std::string(which);
  };
  testkit::ScopedContainer shown(stem + "-shown", {"sleep", "1000"}, true,
                                 {{"zrv.app.appUrl", url("shown")},
                                  {"zrv.app.isVisible", "true"},
                                  {"zrv.app.appName", "Shown"},
                                  {"zrv.app.appIcon", url("icon.png")}});
  testkit::ScopedContainer hidden(
      stem + "-hidden", {"sleep", "1000"}, true,
      {{"zrv.app.appUrl", url("hidden")}, {"zrv.app.isVisible", "yes"}});
  testkit::ScopedContainer unflagged(stem + "-unflagged", {"sleep", "1000"}, true,
                                     {{"zrv.app.appUrl", url("unflagged")}});
  // Has both required labels, so not running is the one thing that keeps it out of the list.
  testkit::ScopedContainer stopped(
      stem + "-stopped", {"sleep", "1000"}, false,
      {{"zrv.app.appUrl", url("stopped")}, {"zrv.app.isVisible", "true"}});
  auto real_engine = [] {
    return std::make_unique<parts::deploy::engine_client::SocketEngineClient>(
        testkit::test_engine().socket);
  };
  testkit::RunningWebServer server(context(real_engine));

  for (const auto version : {HttpVersion::Http1, HttpVersion::Http2}) {
    SCOPED_TRACE(testkit::to_string(version));
    const auto reply = web_request(server.port(), version, "GET", "/apps");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto apps = nlohmann::json::parse(reply.body)["apps"];
    EXPECT_EQ(apps["deviceName"], "Zorvane");
    // Other tests' containers may be running too: only ours are looked at.
    std::vector<nlohmann::json> ours;
    for (const auto& app : apps["list"]) {
      // The slash after the stem keeps a longer name that starts with the same stem from matching.
      if (app["appUrl"].get<std::string>().starts_with("http://" + stem + "/")) ours.push_back(app);
    }
    // The order is left open because it is the engine's. Exactly two entries may match, so the
    // stopped and the unflagged container would each fail this if listed.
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
