/*
 * Checks the engine calls against scripted replies, a real engine, and sockets that are missing or
 * stay silent. With FakeEngine a test first registers replies under verb and target, then runs the
 * coroutine to its end with run_task(), and last looks at the result and the recorded requests.
 * Failures come back as EngineError values, and the tests tell their kinds apart: Status,
 * Malformed, Stream, Unsendable and Transport. The RealEngineTest cases need the engine and
 * registry that testkit::test_engine() describes.
 */
#include "parts/deploy/engine_api.hpp"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "parts/text/encoding.hpp"
#include "parts/text/rfc3339.hpp"
#include "testkit/fake_engine.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/run_task.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_engine.hpp"

namespace vendari::parts::deploy::engine_api {
namespace {

using engine_client::EngineError;
using engine_client::EngineErrorKind;
using engine_client::SocketEngineClient;
using testing::HasSubstr;
using testkit::FakeEngine;
using testkit::run_task;

// ---- What is asked, and how answers are read (scripted engine) ----

TEST(EngineApiTest, EveryCallAsksForExactlyWhatItNeeds) {
  FakeEngine engine;
  engine.on("GET /containers/json?all=true", {.body = "[]"});
  engine.on("GET /containers/json?all=false", {.body = "[]"});
  // The reference already carries its tag, 1.0, so the separate tag parameter is sent empty.
  engine.on("POST /images/create?fromImage=127.0.0.1:5000/team/app:1.0&tag=", {});
  engine.on("POST /containers/create?name=p1", {.status = 201, .body = R"({"Id":"abc"})"});
  engine.on("POST /containers/p1/start", {.status = 204});
  engine.on("POST /containers/p1/stop", {.status = 204});
  // Here force=true lets a running container be removed too, and v=false keeps its anonymous
  // volumes.
  engine.on("DELETE /containers/p1?force=true&v=false&link=false", {.status = 204});
  engine.on("GET /containers/p1/json", {.body = R"({"State":{"Running":true}})"});
  engine.on(
      "GET "
      "/containers/p1/"
      "logs?follow=true&stdout=true&stderr=true&timestamps=true&since=1700000000&until=0&tail=",
      {});
  // A name is one path segment, whatever it holds.
  engine.on("POST /containers/a%20b%3Fc%23/start", {.status = 304});

  // Arguments are named before each co_await: GCC 12 mishandles temporaries inside one.
  const auto run = [&]() -> net::awaitable<void> {
    EXPECT_TRUE((co_await list_containers(engine, true)).has_value());
    EXPECT_TRUE((co_await list_containers(engine, false)).has_value());
    std::string reference = "127.0.0.1:5000/team/app:1.0";
    RegistryCredentials credentials{
        .username = "robot", .password = "s3cret/+?", .server_address = "127.0.0.1:5000/"};
    EXPECT_TRUE((co_await create_image(engine, reference, credentials)).has_value());
    const std::string p1 = "p1";
    const nlohmann::json config{{"Image", "x"}};
    const auto id = co_await create_container(engine, p1, config);
    // On failure value_or() supplies a text that can't equal the id, so the check fails and the
    // coroutine still goes on to the other calls.
    EXPECT_EQ(id.value_or("<failed>"), "abc");
    EXPECT_TRUE((co_await start_container(engine, p1)).has_value());
    EXPECT_TRUE((co_await stop_container(engine, p1)).has_value());
    EXPECT_TRUE((co_await remove_container(engine, p1)).has_value());
    const auto inspection = co_await inspect_container(engine, p1);
    EXPECT_TRUE(inspection.has_value() && inspection->running);
    EXPECT_TRUE((co_await follow_logs(engine, p1, 1700000000)).has_value());
    const std::string odd = "a b?c#";
    EXPECT_TRUE((co_await start_container(engine, odd)).has_value());
  };
  // The closure has to be a named local: the coroutine reaches engine through the closure's
  // captures, so the closure must live until run_task() returns.
  run_task(run());
  // Ten calls, ten requests: two listings, two starts, and one each of pull, create, stop, remove,
  // inspect and logs. A new call above must raise this number.
  EXPECT_EQ(engine.requests().size(), 10u);

  const auto pull = engine.last("POST /images/create?fromImage=127.0.0.1:5000/team/app:1.0&tag=");
  ASSERT_TRUE(pull.has_value());
  ASSERT_EQ(pull->headers.size(), 1u);
  EXPECT_EQ(pull->headers[0].name, "X-Registry-Auth");
  EXPECT_EQ(pull->headers[0].value.find_first_of("+/"), std::string::npos);  // URL-safe alphabet
  // The header uses the URL-safe alphabet, so '-' and '_' are turned back into '+' and '/' before
  // the standard decoder reads it.
  std::string standard = pull->headers[0].value;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // Both sides are parsed, so key order and spacing don't matter. If decoding fails, "null" is
  // parsed instead and the comparison fails without an exception.
  EXPECT_EQ(
      nlohmann::json::parse(text::encoding::decode_base64(standard).value_or("null")),
      nlohmann::json::parse(
          R"({"username":"robot","password":"s3cret/+?","serveraddress":"127.0.0.1:5000/"})"));
  const auto create = engine.last("POST /containers/create?name=p1");
  ASSERT_TRUE(create.has_value());
  // Unlike the credentials, the body is compared as text, so the configuration must be sent on
  // unchanged and in compact form.
  EXPECT_EQ(create->json_body.value_or(""), R"({"Image":"x"})");
}

// One row holds a reply and the result expected from it.
struct StatusCase {
  // The name becomes part of the test's name, so it must be unique and use letters and digits
  // only.
  std::string name;
  unsigned status;
  std::string body;
  bool success;
  // This is compared in full, and only for failures; success rows leave it empty.
  std::string message;
};
// GoogleTest finds this overload by the argument's type and prints the row's name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const StatusCase& row, std::ostream* out) {
  *out << row.name;
}

class StatusRules : public testing::TestWithParam<StatusCase> {};

// Each row runs twice, through a call with a plain reply and through one with a streamed reply,
// and both must give the same verdict.
TEST_P(StatusRules, SuccessIs2xx101Or304AndFailuresCarryTheEnginesMessage) {
  FakeEngine engine;
  engine.on("POST /containers/p1/start", {.status = GetParam().status, .body = GetParam().body});
  // The same rule holds for a streamed reply, whose error body is read to find the message.
  engine.on(
      "POST /images/create?fromImage=img&tag=",
      {.status = GetParam().status, .body = GetParam().success ? "" : GetParam().body, .piece = 3});
  // The streamed error body arrives three bytes at a time, so its message can only be right if the
  // pieces are joined before they are read.
  const auto started = run_task(start_container(engine, "p1"));
  const auto pulled = run_task(create_image(engine, "img", {}));
  // Pointers avoid copying the results; the braced list also requires both calls to return the
  // same type.
  for (const auto* result : {&started, &pulled}) {
    EXPECT_EQ(result->has_value(), GetParam().success);
    if (!result->has_value()) {
      EXPECT_EQ(result->error().kind, EngineErrorKind::Status);
      EXPECT_EQ(result->error().status, GetParam().status);
      EXPECT_EQ(result->error().message, GetParam().message);
    }
  }
}

// A failure's message is the JSON "message" field if there is one, otherwise the body without its
// line ending: "engine on fire\r\n" gives "engine on fire". An empty body gives an empty message,
// and the status alone tells what happened.
INSTANTIATE_TEST_SUITE_P(
    EngineApiTest, StatusRules,
    testing::Values(
        StatusCase{"NoContent", 204, "", true, ""}, StatusCase{"Ok", 200, "", true, ""},
        StatusCase{"SwitchingProtocols", 101, "", true, ""},
        StatusCase{"NotModified", 304, "", true, ""},
        StatusCase{"NotFoundWithMessage", 404, R"({"message":"No such container: p1"})", false,
                   "No such container: p1"},
        StatusCase{"ServerErrorInPlainText", 500, "engine on fire\r\n", false, "engine on fire"},
        StatusCase{"ConflictWithoutBody", 409, "", false, ""},
        StatusCase{"RedirectIsNoSuccess", 302, R"({"message":"moved"})", false, "moved"}),
    [](const testing::TestParamInfo<StatusCase>& row) { return row.param.name; });

// An entry needs names that are text and a state; the other fields may be absent or of the wrong
// type. So entries 1 and 4 are kept, 2 lacks a name, 3 lacks a state, and 5 has a number for a
// name.
TEST(EngineApiTest, ListingKeepsWellFormedContainersAndWarnsAboutTheRest) {
  FakeEngine engine;
  engine.on("GET /containers/json?all=true", {.body = R"([
      {"Id":"1","Names":["/p1","/alias"],"Created":1700000000,"State":"running",
       "Labels":{"zrv.app.isVisible":"true","n":5}},
      {"Id":"2","Names":[],"State":"exited"},
      {"Id":"3","Names":["/p3"]},
      {"Id":"4","Names":["/p4"],"State":"created","Created":"yesterday","Labels":null},
      {"Id":"5","Names":[7],"State":"exited"},
      "not a container"])"});
  testkit::LogCapture log;
  const auto listed = run_task(list_containers(engine, true));
  ASSERT_TRUE(listed.has_value()) << engine_client::to_string(listed.error());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].names, (std::vector<std::string>{"/p1", "/alias"}));
  EXPECT_EQ((*listed)[0].created, 1700000000);
  EXPECT_EQ((*listed)[0].state, "running");
  // The label "n" has the number 5 as its value and is dropped, while the container and its text
  // label stay.
  EXPECT_EQ((*listed)[0].labels,
            (std::map<std::string, std::string>{{"zrv.app.isVisible", "true"}}));
  EXPECT_EQ((*listed)[1].id, "4");
  // "yesterday" is no number, so the creation time is left empty and the entry is still kept.
  EXPECT_EQ((*listed)[1].created, std::nullopt);
  const auto lines = log.lines();
  // There is one line each for ids 2, 3 and 5, in the order of the listing.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0],
              HasSubstr("WARN: The engine listed a container without names or state (id \"2\")"));
  EXPECT_THAT(lines[1], HasSubstr("(id \"3\")"));
  EXPECT_THAT(lines[2], HasSubstr("with a name that is not text (id \"5\")"));
}

// All four replies have a success status, so what goes wrong here can only come from reading the
// body.
TEST(EngineApiTest, AnswersThatAreNotWhatTheCallExpectsAreMalformed) {
  FakeEngine engine;
  engine.on("GET /containers/json?all=true", {.body = R"({"message":"not a list"})"});
  engine.on("GET /containers/p1/json", {.body = "<html>"});
  engine.on("GET /containers/p2/json", {.body = R"({"State":{}})"});
  engine.on("POST /containers/create?name=p1", {.status = 201, .body = R"({"Warnings":[]})"});
  const auto listed = run_task(list_containers(engine, true));
  const auto not_json = run_task(inspect_container(engine, "p1"));
  const auto without_running = run_task(inspect_container(engine, "p2"));
  // The scripted 201 has a JSON body without "Id". There is then no id to return, so the call
  // fails despite the status.
  const auto created = run_task(create_container(engine, "p1", {}));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind, EngineErrorKind::Malformed);
  ASSERT_FALSE(not_json.has_value());
  EXPECT_EQ(engine_client::to_string(not_json.error()),
            "malformed answer: a reply that is not JSON: syntax error while parsing value - "
            "invalid literal at byte 1");
  ASSERT_TRUE(without_running.has_value());
  // A state without "Running" counts as not running, where a body that isn't JSON is an error.
  EXPECT_FALSE(without_running->running);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind, EngineErrorKind::Malformed);
}

// The credentials travel as Base64 in one header, which adds a third to their length: 70 kB of
// password becomes about 95,600 characters, too many for a header.
TEST(EngineApiTest, CredentialsTooLongForAHeaderFailThePullBeforeAnythingIsSent) {
  FakeEngine engine;
  const RegistryCredentials credentials{
      .username = "robot", .password = std::string(70 * 1024, 'p'), .server_address = "r"};
  const auto pulled = run_task(create_image(engine, "img", credentials));
  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(pulled.error().kind, EngineErrorKind::Unsendable);
  EXPECT_THAT(
      engine_client::to_string(pulled.error()),
      HasSubstr("cannot send: the registry credentials are too long to hand to the engine"));
  // The message must not quote the password, not even in part; a run of three letters would
  // already give it away.
  EXPECT_THAT(pulled.error().message, testing::Not(HasSubstr("ppp")));
  // No reply was scripted, and the empty list shows that the refusal came before the engine was
  // asked.
  EXPECT_TRUE(engine.requests().empty());

  // Long, but short enough: sent.
  engine.on("POST /images/create?fromImage=img&tag=", {});
  // 40 kB of password becomes about 54,700 characters, which is still below the limit.
  const RegistryCredentials long_enough{
      .username = "robot", .password = std::string(40 * 1024, 'p'), .server_address = "r"};
  EXPECT_TRUE(run_task(create_image(engine, "img", long_enough)).has_value());
}

// One row holds the body of a pull's reply and how the pull must end.
struct PullCase {
  std::string name;
  std::string progress;
  std::optional<EngineErrorKind> failure;  // nothing: the pull succeeds
  // Only a part of the error's message has to match, and only when failure is set.
  std::string message;
};
void PrintTo(const PullCase& row, std::ostream* out) {
  *out << row.name;
}

class PullProgress : public testing::TestWithParam<PullCase> {};

// The status is the same success for every row, because a pull can still fail after its reply has
// begun. Whether it failed can only be learned from the body.
TEST_P(PullProgress, IsReadToTheEndAndAReportedErrorFailsThePull) {
  // The result must not depend on how the body is cut: with pieces of 1 byte every JSON line and
  // every "\r\n" is split between reads, and with 7 the cuts fall at changing places.
  for (const std::size_t piece : {1u, 7u, 0u}) {
    FakeEngine engine;
    engine.on("POST /images/create?fromImage=img&tag=",
              {.body = GetParam().progress, .piece = piece});
    const auto pulled = run_task(create_image(engine, "img", {}));
    EXPECT_EQ(pulled.has_value(), !GetParam().failure.has_value()) << "piece " << piece;
    // A row that ended the wrong way was reported just above; testing both sides here keeps the
    // two dereferences valid.
    if (!pulled && GetParam().failure) {
      EXPECT_EQ(pulled.error().kind, *GetParam().failure);
      EXPECT_THAT(pulled.error().message, HasSubstr(GetParam().message));
    }
  }
}

// Two ordinary progress lines, so that a row can place its own ending after input that was already
// accepted.
const std::string kProgress =
    "{\"status\":\"Pulling from team/app\",\"id\":\"1.0\"}\r\n"
    "{\"status\":\"Downloading\",\"progressDetail\":{\"current\":10,\"total\":20},\"id\":\"ab\"}"
    "\r\n";

// Two rules are easy to miss in these rows. When a line holds both "errorDetail" and "error", the
// detailed message is the one reported. A last line without a line break still counts, as
// ErrorAlone and SuccessWithoutFinalLineBreak show. EndlessLine has 102401 bytes and no line
// break, so it passes the 65536 allowed for one line.
INSTANTIATE_TEST_SUITE_P(
    EngineApiTest, PullProgress,
    testing::Values(
        PullCase{"Success", kProgress + "{\"status\":\"Digest: sha256:00\"}\n", std::nullopt, ""},
        PullCase{"SuccessWithoutFinalLineBreak", kProgress + "{\"status\":\"done\"}", std::nullopt,
                 ""},
        PullCase{"Empty", "", std::nullopt, ""},
        PullCase{
            "ErrorDetailAfterProgress",
            kProgress +
                R"({"errorDetail":{"message":"unauthorized: authentication required"},"error":"unauthorized"})"
                "\n",
            EngineErrorKind::Stream, "unauthorized: authentication required"},
        PullCase{"ErrorAlone", R"({"error":"manifest unknown"})", EngineErrorKind::Stream,
                 "manifest unknown"},
        PullCase{"NotJson", kProgress + "oops\n", EngineErrorKind::Malformed, "not a JSON object"},
        PullCase{"EndlessLine", std::string(100 * 1024, ' ') + "x", EngineErrorKind::Malformed,
                 "longer than 65536 bytes"}),
    [](const testing::TestParamInfo<PullCase>& row) { return row.param.name; });

// ---- A real engine (the test command starts it) ----

class RealEngineTest : public testing::Test {
 protected:
  SocketEngineClient engine_{testkit::test_engine().socket};
};

TEST_F(RealEngineTest, AContainerCanBeCreatedStartedFollowedStoppedAndRemoved) {
  const auto name = testkit::unique_container_name("engine-api-lifecycle");
  // The shell is the container's first process, for which a TERM without a handler has no effect,
  // so without the trap a stop would wait out its grace period. The short sleep matters too, since
  // the shell runs the trap only once the current command has ended.
  const std::vector<std::string> command{
      "sh", "-c", "trap 'exit 0' TERM; echo out; echo err >&2; while true; do sleep 0.1; done"};
  testkit::ScopedContainer container(name, command);

  EXPECT_TRUE(run_task(start_container(engine_, name)).has_value());
  // Starting a running container is no error (the engine answers 304).
  EXPECT_TRUE(run_task(start_container(engine_, name)).has_value());
  const auto inspection = run_task(inspect_container(engine_, name));
  ASSERT_TRUE(inspection.has_value()) << engine_client::to_string(inspection.error());
  EXPECT_TRUE(inspection->running);

  // Both lines arrive, each from its own stream, each with a time in front.
  std::vector<std::pair<log_stream::LogSource, std::string>> items;
  const auto follow = [&]() -> net::awaitable<void> {
    // A start time of 0 asks for the log from its beginning, so lines written before this call are
    // delivered as well.
    auto stream = co_await follow_logs(engine_, name, 0);
    if (!stream) {
      // The ASSERT macros contain a plain return, which a coroutine may not use; hence
      // ADD_FAILURE() followed by co_return.
      ADD_FAILURE() << engine_client::to_string(stream.error());
      co_return;
    }
    // The container keeps running and its log stays open, so the loop has to stop by count;
    // waiting for the end would hang.
    while (items.size() < 2) {
      auto item = co_await stream->next();
      // An item has two layers: the outer one is empty on an error, the inner one at the end of
      // the stream. Here both come too early.
      if (!item || !item->has_value()) {
        ADD_FAILURE() << "the log stream ended early";
        co_return;
      }
      // The bytes are copied because the item's view of them is good only until the next read.
      items.emplace_back((*item)->source, std::string((*item)->bytes));
    }
  };
  run_task(follow());
  ASSERT_EQ(items.size(), 2u);
  // The order in which the two streams arrive isn't fixed, so the lines are looked up by source.
  // If both came from one source, the other lookup would give an empty line and fail below.
  std::map<log_stream::LogSource, std::string> by_source(items.begin(), items.end());
  for (const auto& [source, text] : {std::pair(log_stream::LogSource::Stdout, " out\n"),
                                     std::pair(log_stream::LogSource::Stderr, " err\n")}) {
    const auto& line = by_source[source];
    // The first space separates the time from the text: a line such as "2026-12-15T10:00:00Z
    // out\n" splits into the time and " out\n", which is why the expected texts start with a
    // space.
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    EXPECT_TRUE(text::rfc3339::parse(line.substr(0, space)).has_value()) << line;
    EXPECT_EQ(line.substr(space), text);
  }

  EXPECT_TRUE(run_task(stop_container(engine_, name)).has_value());
  EXPECT_TRUE(run_task(stop_container(engine_, name)).has_value());  // already stopped: 304
  const auto stopped = run_task(inspect_container(engine_, name));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(stopped->running);

  EXPECT_TRUE(run_task(remove_container(engine_, name)).has_value());
  // Removing is not repeatable the way starting and stopping are: the second attempt finds no
  // container and reports the engine's 404.
  const auto again = run_task(remove_container(engine_, name));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().status, 404u);
  EXPECT_THAT(again.error().message, HasSubstr(name));
}

TEST_F(RealEngineTest, AFollowedLogEndsWhenTheContainerExits) {
  const auto name = testkit::unique_container_name("engine-api-short");
  testkit::ScopedContainer container(name, {"sh", "-c", "seq 1 100"}, true);
  // Followed once it has exited: the engine under test now and then never ends a log that is
  // asked for while its container is still winding down, which would hang this test.
  const auto exited = [&] {
    const auto inspection = run_task(inspect_container(engine_, name));
    // A failed inspection counts as not yet exited, so a passing error only costs another round.
    return inspection.has_value() && !inspection->running;
  };
  // 500 rounds of 10 ms give the container at least five seconds; after that the assertion below
  // fails the test before it follows the log.
  for (int attempt = 0; attempt < 500 && !exited(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(exited());
  std::size_t lines = 0;
  // The coroutine can't assert, so it leaves its error here for the checks after run_task().
  std::optional<EngineError> failure;
  const auto follow = [&]() -> net::awaitable<void> {
    auto stream = co_await follow_logs(engine_, name, 0);
    if (!stream) {
      failure = stream.error();
      co_return;
    }
    for (;;) {
      auto item = co_await stream->next();
      if (!item) {
        failure = item.error();
        co_return;
      }
      // This is the clean end of the log and the only way out that leaves failure empty.
      if (!item->has_value()) co_return;
      ++lines;
    }
  };
  run_task(follow());
  // The text after << is evaluated only when the check fails, and failure then holds a value, so
  // the dereference is valid.
  EXPECT_FALSE(failure.has_value()) << engine_client::to_string(*failure);
  // seq prints one number per line, and each line has to arrive as an item of its own.
  EXPECT_EQ(lines, 100u);
}

TEST_F(RealEngineTest, PullsWithTheRightCredentialsOnly) {
  const auto& registry = testkit::test_engine();
  const auto reference = registry.registry + "/" + registry.registry_image;
  const RegistryCredentials right{.username = registry.username,
                                  .password = registry.password,
                                  .server_address = registry.registry + "/"};
  const auto pulled = run_task(create_image(engine_, reference, right));
  EXPECT_TRUE(pulled.has_value()) << engine_client::to_string(pulled.error());

  // Only the password differs, so a refusal can't come from the reference or the user name. The
  // image was already pulled above, and the pull must still be refused.
  auto wrong = right;
  wrong.password = "not-the-password";
  const auto refused = run_task(create_image(engine_, reference, wrong));
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().message.empty());
  EXPECT_THAT(engine_client::to_string(refused.error()),
              testing::Not(HasSubstr("not-the-password")));

  // Right credentials don't help with an image that the registry lacks; this failure too has to
  // reach the caller.
  const auto unknown =
      run_task(create_image(engine_, registry.registry + "/vendari-test/missing:latest", right));
  EXPECT_FALSE(unknown.has_value());
}

TEST(SocketEngineClientTest, AnEngineThatCannotBeReachedIsATransportError) {
  testkit::TempDir dir;
  // The three paths fail for different reasons: no such file, 200 characters where a Unix socket
  // address on Linux holds 108 bytes, and no path at all. Each must become an error value, not an
  // exception.
  for (const auto& path : {dir.path() / "missing.sock",
                           std::filesystem::path(std::string(200, 'x')), std::filesystem::path()}) {
    SocketEngineClient engine(path);
    const auto listed = run_task(list_containers(engine, true));
    ASSERT_FALSE(listed.has_value()) << path;
    EXPECT_EQ(listed.error().kind, EngineErrorKind::Transport);
  }
}

// An engine socket that listens but never accepts: connecting and writing succeed, no answer
// comes.
class SilentEngineSocket {
 public:
  SilentEngineSocket() : path_(dir_.path() / "silent.sock") {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the last byte is left out of the copy, so the path always ends in
    // a zero.
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    // A constructor can't use ASSERT, so the outcome is stored and each test checks listening()
    // first. Connections are never accepted and wait in the backlog of 4; a test that connects
    // more often may need a larger one.
    listening_ = listener_ >= 0 &&
                 ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                 ::listen(listener_, 4) == 0;
  }
  // A copy would close the same descriptor a second time.
  SilentEngineSocket(const SilentEngineSocket&) = delete;
  SilentEngineSocket& operator=(const SilentEngineSocket&) = delete;
  ~SilentEngineSocket() {
    if (listener_ >= 0) ::close(listener_);
  }

  bool listening() const { return listening_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  // The directory must be declared before path_, which is built from it, and it outlives the
  // closing of the socket in the destructor.
  testkit::TempDir dir_;
  std::filesystem::path path_;
  // This runs before the constructor's body, which relies on it; a failed call leaves -1, and then
  // nothing is bound or closed.
  int listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
  bool listening_ = false;
};

TEST(SocketEngineClientTest, AnEngineThatNeverAnswersRunsIntoTheTimeLimit) {
  SilentEngineSocket silent;
  ASSERT_TRUE(silent.listening());
  SocketEngineClient engine(silent.path(), std::chrono::milliseconds(50));
  const auto listed = run_task(list_containers(engine, true));
  // Opening a stream waits for the start of the reply, so the 50 ms limit has to cover this call
  // as well.
  const auto stream = run_task(follow_logs(engine, "p1", 0));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(engine_client::to_string(listed.error()),
            "transport: the engine did not answer in time");
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind, EngineErrorKind::Transport);
}

// The HTTP writer throws for a field over 64 kB; the client refuses such a header instead.
TEST(SocketEngineClientTest, AHeaderTooLongForHttpIsRefusedNotThrown) {
  SilentEngineSocket silent;
  ASSERT_TRUE(silent.listening());
  SocketEngineClient engine(silent.path(), std::chrono::milliseconds(50));
  // Two neighbouring lengths near the limit and one far above it; the constant decides which of
  // them fit, so the test follows it if it changes.
  for (const std::size_t length :
       {std::size_t{65533}, std::size_t{65534}, std::size_t{70 * 1024}}) {
    SCOPED_TRACE(length);
    const bool fits = length <= engine_client::kMaxHeaderBytes;
    engine_client::EngineRequest request{
        .verb = boost::beast::http::verb::get,
        .target = "/containers/json",
        .json_body = {},
        .headers = {{"X-Registry-Auth", std::string(length, 'a')}}};
    // A header that fits is sent, and the silent engine lets the time limit run out.
    const auto expected = fits ? EngineErrorKind::Transport : EngineErrorKind::Unsendable;
    // Both outcomes are failures, and only the kind tells whether the header was sent or refused.
    const auto called = run_task(engine.call(request));
    ASSERT_FALSE(called.has_value());
    EXPECT_EQ(called.error().kind, expected);
    // The request is moved only here, because call() above still needed it.
    const auto opened = run_task(engine.open(std::move(request)));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, expected);
  }
}

}  // namespace
}  // namespace vendari::parts::deploy::engine_api
