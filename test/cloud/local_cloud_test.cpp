/*
 * Drives a local cloud from both sides: as an agent through its REST API over TLS, and as its
 * operator through direct calls or the HTTP control interface. All state sits in one cloud object
 * per test: authenticating makes an agent known, a deployment gives it a program, a build and a
 * log channel, and later calls read or change these, so the order of steps matters. The control
 * tests send requests that should be refused, then authenticate to see whether the cloud's
 * behaviour has changed.
 */
#include "cloud/local_cloud.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/control.hpp"
#include "cloud/control_client.hpp"
#include "parts/network/http_client.hpp"
#include "parts/network/tls.hpp"
#include "testkit/run_task.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/web_client.hpp"

namespace vendari::cloud {
namespace {

using json = nlohmann::json;
using parts::network::http_client::Header;
using parts::network::http_client::HttpClient;
using parts::network::http_client::HttpRequest;
using parts::network::http_client::Method;
using testing::ElementsAre;

// An agent's side of the REST API, trusting the cloud's own authority.
class LocalCloudTest : public testing::Test {
 protected:
  LocalCloudTest() {
    // The TLS context takes its authority from a file, so the PEM text is first written to the
    // temporary directory.
    const auto ca = directory_.write("ca.pem", cloud_.ca_pem());
    transport_ = {.tls = parts::network::tls::make_client_context({.file = ca}),
                  .proxies = std::make_shared<const parts::network::proxy::ProxySettings>()};
  }

  // Each call uses a new client, so nothing carries over between requests but what the cloud
  // itself remembers. A request that gets no reply fails the test but returns an empty response,
  // which lets the caller run on to its own checks.
  parts::network::http_client::HttpResponse call(Method method, const std::string& path,
                                                 std::vector<Header> headers = {},
                                                 std::optional<std::string> body = std::nullopt) {
    HttpClient client(transport_);
    auto reply = testkit::run_task(client.send({.method = method,
                                                .url = cloud_.api_url() + path,
                                                .headers = std::move(headers),
                                                .body = std::move(body)}));
    EXPECT_TRUE(reply.has_value()) << reply.error().text;
    return reply.value_or(parts::network::http_client::HttpResponse{});
  }

  // Parsing is told not to throw: a body that isn't JSON, as a refusal may have, gives a discarded
  // value, so callers that expect 401 can ignore the result.
  json authenticate(const std::string& id, const std::string& secret, long want_status = 200) {
    const auto reply = call(Method::Post, "/agent/authenticate", {},
                            json{{"agentId", id}, {"agentSecret", secret}}.dump());
    EXPECT_EQ(reply.status, want_status) << reply.body;
    return json::parse(reply.body, nullptr, false);
  }

  // The authenticated routes need both headers in every request; having authenticated earlier
  // isn't enough.
  std::vector<Header> identity(const std::string& id, const std::string& secret) {
    return {{.name = "Agent-Id", .value = id, .identity = true},
            {.name = "Agent-Secret", .value = secret, .identity = true}};
  }

  testkit::TempDir directory_;
  LocalCloud cloud_;
  parts::network::transport::Transport transport_;
};

// The first authentication fixes an id's secret: "a1" gets in with "s1", and from then on
// "another" is refused both when authenticating and in the headers.
TEST_F(LocalCloudTest, KnowsAnAgentByTheSecretItFirstAuthenticatedWith) {
  const json creds = authenticate("a1", "s1");
  EXPECT_EQ(creds["commandAndControlChannel"]["channel"], "c2c-1");
  EXPECT_FALSE(creds["commandAndControlChannel"]["token"].get<std::string>().empty());
  authenticate("a1", "another", 401);

  EXPECT_EQ(call(Method::Get, "/agent/authenticated/programs", identity("a1", "another")).status,
            401);
  // The secret "s1" is known, but not for "a2", which never authenticated: id and secret must
  // match as a pair.
  EXPECT_EQ(call(Method::Get, "/agent/authenticated/programs", identity("a2", "s1")).status, 401);
  const auto programs = call(Method::Get, "/agent/authenticated/programs", identity("a1", "s1"));
  EXPECT_EQ(programs.status, 200);
  EXPECT_EQ(json::parse(programs.body), json({{"programs", json::array()}}));

  // Refusing turns away even the right secret but doesn't forget the agent, which gets in with the
  // same secret once the mode is back to Accept.
  cloud_.set_authentication(AuthenticationMode::Refuse);
  authenticate("a1", "s1", 401);
  cloud_.set_authentication(AuthenticationMode::Accept);
  authenticate("a1", "s1");
  // Only successes count: of the four attempts, the two with 401 (the wrong secret and the
  // refusing mode) are left out.
  EXPECT_EQ(cloud_.agent("a1")->authentications, 2u);
}

TEST_F(LocalCloudTest, ADeploymentGivesTheAgentItsProgramBuildAndChannel) {
  authenticate("a1", "s1");
  const json manifest = {{"buildId", "b1"}, {"program", {{"id", "p1"}, {"name", "Press"}}}};
  // No agent is named, which works because exactly one has authenticated.
  ASSERT_TRUE(cloud_.send({{"type", "deploy:advise"}, {"data", manifest}}).has_value());

  const auto programs = call(Method::Get, "/agent/authenticated/programs", identity("a1", "s1"));
  // The manifest says nothing of hardRealtime; the cloud fills it in as false.
  EXPECT_EQ(json::parse(programs.body)["programs"],
            json::parse(R"([{"id":"p1","name":"Press","hardRealtime":false}])"));
  ASSERT_TRUE(cloud_.build("b1").has_value());
  // Sending the deployment is enough to create the build as "running"; the agent hasn't reported
  // anything yet.
  EXPECT_EQ(cloud_.build("b1")->status, "running");

  const auto grants = json::parse(
      call(Method::Get, "/agent/authenticated/web-socket-channels", identity("a1", "s1")).body);
  ASSERT_EQ(grants.size(), 1u);
  // The channel's name is made from the program's id: "p1" gives "program-log-channel-p1".
  EXPECT_EQ(grants[0]["channelName"], "program-log-channel-p1");
  EXPECT_EQ(grants[0]["channelType"], json({{"type", "program-log-channel"}, {"programId", "p1"}}));

  // The build's lines and status as the agent reports them.
  const auto headers = identity("a1", "s1");
  call(Method::Post, "/agent/authenticated/builds/add-log", headers,
       R"({"buildId":"b1","buildLogType":"info","message":"[Agent] Done."})");
  // The new status is the last part of the path, while the body names the build.
  call(Method::Post, "/agent/authenticated/builds/set-status/completed", headers,
       R"({"buildId":"b1"})");
  EXPECT_EQ(cloud_.build("b1")->status, "completed");
  ASSERT_EQ(cloud_.build("b1")->lines.size(), 1u);
  EXPECT_EQ(cloud_.build("b1")->lines[0].message, "[Agent] Done.");

  ASSERT_TRUE(cloud_.send({{"type", "request:remove-program"}, {"data", {{"programId", "p1"}}}}));
  // The program leaves the agent's list as soon as the removal is sent, without waiting for an
  // agent to act on it.
  EXPECT_TRUE(cloud_.agent("a1")->programs.empty());
  // The deployment and the removal; the agent's own REST calls aren't counted as requests.
  EXPECT_EQ(cloud_.requests().size(), 2u);
}

TEST_F(LocalCloudTest, RefusesRequestsItCannotAddress) {
  const json overview = {{"type", "request:program-overview"}, {"data", json::object()}};
  EXPECT_FALSE(cloud_.send(overview).has_value());  // nobody has authenticated
  authenticate("a1", "s1");
  authenticate("a2", "s2");
  EXPECT_FALSE(cloud_.send(overview).has_value());  // which of the two?
  EXPECT_TRUE(cloud_.send(overview, "a2").has_value());
  // A named agent must be one that has authenticated; "a3" never did.
  EXPECT_FALSE(cloud_.send(overview, "a3").has_value());
  // A deployment without a program is refused although its agent is known.
  EXPECT_FALSE(cloud_.send({{"type", "deploy:advise"}, {"data", {{"buildId", "b"}}}}, "a1"));
  // A message without a type is refused too.
  EXPECT_FALSE(cloud_.send({{"data", 1}}, "a1"));
}

TEST_F(LocalCloudTest, ServesUploadedBundlesOverHttps) {
  // The length is given because the data holds a zero byte: built from the bare literal, the
  // string would stop after 4 of its 8 bytes.
  const std::string url = cloud_.add_bundle("p1.zip", std::string("PK\3\4\0zip", 8));
  EXPECT_EQ(url, cloud_.api_url() + "/bundles/p1.zip");
  // No identity headers are sent: a bundle is served to whoever asks for it by name.
  const auto bundle = call(Method::Get, "/bundles/p1.zip");
  EXPECT_EQ(bundle.status, 200);
  EXPECT_EQ(bundle.body, std::string("PK\3\4\0zip", 8));
  EXPECT_EQ(call(Method::Get, "/bundles/other.zip").status, 404);
}

TEST_F(LocalCloudTest, ControlInterfaceRefusesWhatItCannotDoAndGoesOn) {
  // Port 0 lets the system choose a free port, so the address has to be read back from the server.
  ControlServer control(cloud_, 0);
  const control_client::Endpoint endpoint{.base_url = control.url(), .token = control.token()};
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    unsigned status;
  };
  // The rows share one cloud, so their order counts. The program overview gets 409, not 400,
  // because it is well formed but no agent has authenticated. Logs of an unknown program are an
  // empty success, whereas an unknown build is 404. The last row must stay last, as it switches
  // the cloud to refusing.
  for (const Case& c : std::vector<Case>{
           {"POST", "/api/requests", "not json", 400},
           {"POST", "/api/requests", R"({"type":"request:program-overview"})", 409},
           {"POST", "/api/failures", R"({"queue": 3})", 400},
           {"POST", "/api/failures", R"({"channel": "p1", "pings": "sometimes"})", 400},
           {"GET", "/api/builds/none", "", 404},
           {"GET", "/api/programs/p1/logs?from=x", "", 400},
           {"GET", "/api/programs/p1/logs?from=0", "", 200},
           {"GET", "/elsewhere", "", 404},
           {"POST", "/api/failures", R"({"authentication": "refuse"})", 200},
       }) {
    const auto reply = control_client::call(endpoint, c.method, c.target, c.body);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    // A wrong status doesn't end the loop, so one run reports all the rows that differ.
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.target << " " << reply->body;
  }
  authenticate("a1", "s1", 401);  // the last case took effect

  const auto page = control_client::call(endpoint, "GET", "/");
  ASSERT_TRUE(page.has_value());
  EXPECT_THAT(page->body, testing::HasSubstr("/api/agents"));
  // The page carries the token that the API asks for, so whoever can read the page can use the
  // API.
  EXPECT_THAT(page->body, testing::HasSubstr(control.token()));
  const auto agents = control_client::call(endpoint, "GET", "/api/agents");
  ASSERT_TRUE(agents.has_value());
  // The refused authentication above left no trace: "a1" isn't listed.
  EXPECT_EQ(json::parse(agents->body), json::array());
}

// A page of another site, open in a browser on this machine, can send requests to the control
// interface: a form's text/plain POST, or any request through a name of its own that it made
// point to 127.0.0.1. Neither may change anything, nor read what the cloud knows.
TEST_F(LocalCloudTest, ControlInterfaceTakesOnlyItsOwnCallers) {
  ControlServer control(cloud_, 0);
  const auto port = std::to_string(control.port());
  const std::string own_host = "127.0.0.1:" + port;
  const std::string token = "Bearer " + control.token();
  // The same body gets 200 in the test above, so a refusal here is due to how the request was
  // made, not to what it asks.
  const std::string refuse = R"({"authentication": "refuse"})";
  // An empty authorization or content_type means that the header isn't sent at all.
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string host;
    std::string authorization;
    std::string content_type;
    std::string body;
    unsigned status;
  };
  // The codes tell the rules apart: 421 for a foreign host name, even with the right token; 401
  // for a missing or wrong token; 415 for a body of the wrong type. The page itself needs no
  // token, so its host name is all that guards it, and the last row shows that "localhost" is
  // accepted as well as 127.0.0.1.
  for (const Case& c : std::vector<Case>{
           {"a form's text/plain POST", "POST", "/api/failures", own_host, token, "text/plain",
            refuse, 415},
           {"no token", "POST", "/api/failures", own_host, "", "application/json", refuse, 401},
           {"a wrong token", "POST", "/api/failures", own_host,
            "Bearer " + std::string(control.token().size(), '0'), "application/json", refuse, 401},
           {"another site's name", "POST", "/api/failures", "rebound.example:" + port, token,
            "application/json", refuse, 421},
           {"reading under another name", "GET", "/api/agents", "rebound.example:" + port, token,
            "", "", 421},
           {"reading without the token", "GET", "/api/agents", own_host, "", "", "", 401},
           {"the page under another name", "GET", "/", "rebound.example:" + port, "", "", "", 421},
           {"a bundle as JSON", "PUT", "/api/bundles/b.zip", own_host, token, "application/json",
            "PK", 415},
           {"the page under its own name", "GET", "/", "localhost:" + port, "", "", "", 200},
       }) {
    // The request is written out by hand to control the Host header and to leave others out.
    // "Connection: close" makes the server hang up after its reply, without which
    // read_until_closed would have no end to wait for.
    std::string request =
        c.method + " " + c.target + " HTTP/1.1\r\nHost: " + c.host +
        "\r\nConnection: close\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n";
    if (!c.authorization.empty()) request += "Authorization: " + c.authorization + "\r\n";
    if (!c.content_type.empty()) request += "Content-Type: " + c.content_type + "\r\n";
    testkit::RawConnection connection(control.port());
    // The empty line that ends the headers is added only now, after the optional ones.
    connection.send(request + "\r\n" + c.body);
    const auto reply = connection.read_until_closed();
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_THAT(*reply, testing::StartsWith("HTTP/1.1 " + std::to_string(c.status)))
        << c.name << "\n"
        << *reply;
  }
  authenticate("a1", "s1");  // no refusal took effect
}

}  // namespace
}  // namespace vendari::cloud
