#include "parts/network/http_client.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parts/network/tls.hpp"
#include "parts/network/transport/kept_connections.hpp"
#include "testkit/canned_http_server.hpp"
#include "testkit/fake_api_server.hpp"
#include "testkit/fake_connect_proxy.hpp"
#include "testkit/run_task.hpp"
#include "testkit/temp_dir.hpp"

namespace vendari::parts::network::http_client {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testkit::CannedHttpServer;
using testkit::FakeApiServer;
using testkit::FakeConnectProxy;
using testkit::HttpReply;

// Each test makes its own context that trusts the test CA; the environment plays no part.
HttpResult send(HttpRequest request,
                network::transport::Transport transport = testkit::test_transport()) {
  HttpClient client(std::move(transport));
  return testkit::run_task(client.send(std::move(request)));
}

HttpRequest post(std::string url, std::string body = R"({"a":1})") {
  return {.method = Method::Post,
          .url = std::move(url),
          .headers = {{"Content-Type", "application/json"},
                      {"Accept", "application/json"},
                      {"Agent-Id", "agent-7", true},
                      {"Agent-Secret", "s3cr3t", true}},
          .body = std::move(body)};
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

std::uint16_t a_closed_port() {
  FakeApiServer gone;
  return gone.port();
}

TEST(HttpClientTest, SendsHeadersAndBodyAndGivesBackStatusAndBody) {
  FakeApiServer server;
  server.reply("POST", "/agent/x", HttpReply{.status = 201, .body = R"({"ok":true})"});
  // Large enough that a client waiting for "100 Continue" would stall.
  const std::string body(300000, 'k');
  const auto reply = send(post(server.base_url() + "/agent/x", body));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, R"({"ok":true})");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/agent/x");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].headers.at("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].headers.at("accept"), "application/json");
  EXPECT_EQ(seen[0].headers.at("agent-id"), "agent-7");
  EXPECT_EQ(seen[0].headers.at("agent-secret"), "s3cr3t");
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);
}

TEST(HttpClientTest, DecodesAChunkedReply) {
  CannedHttpServer server(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n");
  const auto reply = send({.url = server.url("/chunked")});
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->body, "hello, world");
}

TEST(HttpClientTest, FollowsRedirectsLikeABrowser) {
  FakeApiServer server;
  server.reply("POST", "/keep", HttpReply{.status = 307, .headers = {{"Location", "/kept"}}});
  server.reply("POST", "/kept", HttpReply{.body = "kept"});
  server.reply("POST", "/moved", HttpReply{.status = 302, .headers = {{"Location", "/now-get"}}});
  server.reply("GET", "/now-get", HttpReply{.body = "got"});

  const auto kept = send(post(server.base_url() + "/keep"));
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_EQ(kept->body, "kept");
  const auto moved = send(post(server.base_url() + "/moved"));
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(moved->body, "got");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  // 307 repeats the POST with its body and identity on the same origin.
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, R"({"a":1})");
  EXPECT_EQ(seen[1].headers.at("agent-secret"), "s3cr3t");
  // 302 turns it into a GET without a body.
  EXPECT_EQ(seen[3].method, "GET");
  EXPECT_EQ(seen[3].body, "");
}

// Both redirects that keep the method: neither the identity nor the body may reach the other
// origin, which would otherwise receive the secret's headers and whatever the body holds.
class CrossOriginRedirect : public testing::TestWithParam<unsigned> {};

TEST_P(CrossOriginRedirect, CarriesNeitherIdentityNorBody) {
  FakeApiServer cloud;
  FakeApiServer elsewhere;
  cloud.reply(
      "POST", "/agent/x",
      HttpReply{.status = GetParam(), .headers = {{"Location", elsewhere.base_url() + "/y"}}});
  elsewhere.reply("POST", "/y", HttpReply{.body = "elsewhere"});

  const auto reply = send(post(cloud.base_url() + "/agent/x", R"({"agentSecret":"s3cr3t"})"));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->body, "elsewhere");
  const auto seen = elsewhere.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers.count("agent-id"), 0u);
  EXPECT_EQ(seen[0].headers.count("agent-secret"), 0u);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].headers.at("accept"), "application/json");
}

INSTANTIATE_TEST_SUITE_P(KeepingTheMethod, CrossOriginRedirect, testing::Values(307u, 308u));

TEST(HttpClientTest, GivesBackARedirectItWasToldNotToFollow) {
  FakeApiServer cloud;
  FakeApiServer elsewhere;
  cloud.reply("POST", "/agent/x",
              HttpReply{.status = 308, .headers = {{"Location", elsewhere.base_url() + "/y"}}});
  auto request = post(cloud.base_url() + "/agent/x");
  request.follow_redirects = false;
  const auto reply = send(std::move(request));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 308);
  EXPECT_TRUE(elsewhere.requests().empty());
}

// Where a relative Location leads: resolved against the URL that answered, dot segments and all.
struct RelativeCase {
  std::string name;
  std::string location;
  std::string expected_target;
};

class RelativeRedirect : public testing::TestWithParam<RelativeCase> {};

TEST_P(RelativeRedirect, ResolvesAgainstTheAnsweringUrl) {
  FakeApiServer server;
  std::string location = GetParam().location;
  if (const auto at = location.find("{port}"); at != std::string::npos) {
    location.replace(at, 6, std::to_string(server.port()));
  }
  server.reply("GET", "/a/b/start?x=1",
               HttpReply{.status = 302, .headers = {{"Location", location}}});
  server.reply("GET", GetParam().expected_target, HttpReply{.body = "arrived"});
  const auto reply = send({.url = server.base_url() + "/a/b/start?x=1"});
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->body, "arrived");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, GetParam().expected_target);
}

INSTANTIATE_TEST_SUITE_P(
    Locations, RelativeRedirect,
    testing::Values(RelativeCase{"Sibling", "next", "/a/b/next"},
                    RelativeCase{"Parent", "../c/next?q=2", "/a/c/next?q=2"},
                    RelativeCase{"AboveTheRoot", "../../../../top", "/top"},
                    RelativeCase{"Absolute", "/root", "/root"},
                    RelativeCase{"QueryOnly", "?y=2", "/a/b/start?y=2"},
                    RelativeCase{"FragmentDropped", "/here#part", "/here"},
                    RelativeCase{"SchemeRelative", "//127.0.0.1:{port}/other", "/other"}),
    [](const testing::TestParamInfo<RelativeCase>& row) { return row.param.name; });

// Redirect targets that must never be followed from https. Each would lead to a plain-http
// server; a target the URL grammar refuses must fail rather than skip the scheme check.
struct RefusedCase {
  std::string name;
  std::string location;  // "{plain}" stands for "http://127.0.0.1:<plain server's port>"
  std::string error;
};

class RefusedRedirect : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedRedirect, FailsAndReachesNothing) {
  FakeApiServer server;
  CannedHttpServer plain("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nbundle!");
  std::string location = GetParam().location;
  const std::string marker = "{plain}";
  if (const auto at = location.find(marker); at != std::string::npos) {
    location.replace(at, marker.size(), plain.url(""));
  }
  server.reply("GET", "/bundle.zip", HttpReply{.status = 302, .headers = {{"Location", location}}});

  const auto reply = send({.url = server.base_url() + "/bundle.zip"});
  ASSERT_FALSE(reply) << "followed to a reply of status " << reply->status;
  EXPECT_THAT(reply.error().text, HasSubstr(GetParam().error));
  EXPECT_EQ(plain.requests(), 0u);
  EXPECT_EQ(server.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, RefusedRedirect,
    testing::Values(RefusedCase{"PlainHttp", "{plain}/bundle.zip",
                                "from https to plain http refused"},
                    RefusedCase{"PlainHttpInCapitals", "HTTP://127.0.0.1:1/bundle.zip", "refused"},
                    RefusedCase{"PipeInThePath", "{plain}/a|b.zip", "unusable URL"},
                    RefusedCase{"CaretInThePath", "{plain}/a^b.zip", "unusable URL"},
                    RefusedCase{"BraceInThePath", "{plain}/{a}.zip", "unusable URL"},
                    RefusedCase{"RelativeWithAPipe", "/a|b.zip", "unusable URL"},
                    RefusedCase{"SpaceInTheHost", "https://exa mple.invalid/", "unusable URL"},
                    RefusedCase{"OtherScheme", "ftp://127.0.0.1/bundle.zip", "unusable URL"},
                    RefusedCase{"NoHost", "https:///bundle.zip", "unusable URL"}),
    [](const testing::TestParamInfo<RefusedCase>& row) { return row.param.name; });

TEST(HttpClientTest, GivesUpAfterTenRedirects) {
  FakeApiServer server;
  server.reply("POST", "/loop", HttpReply{.status = 308, .headers = {{"Location", "/loop"}}});
  const auto loop = send(post(server.base_url() + "/loop"));
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().text, HasSubstr("more than 10 redirects"));
  EXPECT_EQ(server.requests().size(), 11u);  // the first and ten repeats, then it gave up
}

TEST(HttpClientTest, TransportFailuresAreErrorsWithoutSecrets) {
  FakeApiServer server;
  server.reply("POST", "/slow", HttpReply{.delay = std::chrono::seconds(5)});
  server.reply("POST", "/huge", HttpReply{.body = std::string(2000, 'x')});
  server.reply("POST", "/hang-up", HttpReply{.close_without_reply = true});

  auto slow = post(server.base_url() + "/slow");
  slow.timeout = std::chrono::milliseconds(100);
  auto huge = post(server.base_url() + "/huge");
  huge.max_reply_bytes = 1000;
  for (const auto& request :
       {slow, huge, post(server.base_url() + "/hang-up"),
        post("https://127.0.0.1:" + std::to_string(a_closed_port()) + "/agent/x?token=s3cr3t"),
        post("https://127.0.0.1:" + std::to_string(server.port()) + "/a|b?token=s3cr3t")}) {
    const auto reply = send(request);
    ASSERT_FALSE(reply) << request.url << " gave " << reply->status;
    EXPECT_FALSE(reply.error().text.empty());
    EXPECT_THAT(reply.error().text, Not(HasSubstr("s3cr3t")));
  }
}

TEST(HttpClientTest, ThePeerFallingSilentEndsTheTransfer) {
  // The head and a part of the body, then nothing, with the connection left open.
  CannedHttpServer silent("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nthe start",
                          CannedHttpServer::AfterReply::HoldOpen);
  const auto reply =
      send({.url = silent.url("/bundle.zip"), .stall_limit = std::chrono::milliseconds(50)});
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().text, HasSubstr("stalled"));
  EXPECT_EQ(reply.error().status, 200);
}

TEST(HttpClientTest, GivesAnAnnouncedBodyItsWholeSizeAtOnce) {
  FakeApiServer server;
  const std::string body(1'000'003, 'b');
  server.reply("GET", "/bundle.zip", HttpReply{.body = body});
  const auto reply = send({.url = server.base_url() + "/bundle.zip"});
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->body, body);
  // The body arrives in pieces; a string grown piece by piece ends with room to spare (up to
  // twice its size), one sized up front with exactly its size.
  EXPECT_EQ(reply->body.capacity(), body.size());
}

TEST(HttpClientTest, AnAnnouncedLengthBeyondTheLimitFailsBeforeTheBody) {
  // Were the announced length believed, the client would try to hold a terabyte; were it
  // ignored, the transfer would end as cut short instead.
  CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\nabc");
  const auto reply = send({.url = server.url("/bundle.zip")});
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().text, HasSubstr("larger than 16777216 bytes"));
  EXPECT_EQ(reply.error().status, 200);
}

TEST(HttpClientTest, AnUnannouncedBodyMeetsTheSameLimit) {
  CannedHttpServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          std::string("3e8\r\n") + std::string(1000, 'x') + "\r\n0\r\n\r\n");
  const auto reply = send({.url = server.url("/bundle.zip"), .max_reply_bytes = 999});
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().text, HasSubstr("larger than 999 bytes"));
}

TEST(HttpClientTest, AFailureAfterTheReplyHeadKeepsItsStatus) {
  CannedHttpServer cut_short("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this");
  const auto cut = send({.url = cut_short.url("/bundle.zip")});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().status, 200);

  const auto refused =
      send({.url = "https://127.0.0.1:" + std::to_string(a_closed_port()) + "/bundle.zip"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, std::nullopt);
}

TEST(HttpClientTest, RefusesServersItCannotVerify) {
  FakeApiServer wrong_host(testkit::TestPki::instance().wrong_host);
  FakeApiServer untrusted(testkit::TestPki::instance().untrusted);
  for (auto* server : {&wrong_host, &untrusted}) {
    server->reply("POST", "/agent/x", HttpReply{.body = "{}"});
    const auto reply = send(post(server->base_url() + "/agent/x"));
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().text, HasSubstr("certificate verify failed"));
    // Nothing reached the server: the request never left the client.
    EXPECT_TRUE(server->requests().empty());
  }
}

TEST(HttpClientTest, TrustsOnlyTheContextItWasGiven) {
  FakeApiServer server;
  server.reply("GET", "/x", HttpReply{.body = "{}"});
  // A context of its own, with the system's authorities: the test CA is not among them.
  auto transport = testkit::test_transport();
  transport.tls = network::tls::make_client_context({});
  const auto reply = send({.url = server.base_url() + "/x"}, transport);
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().text, HasSubstr("certificate verify failed"));
}

class BodyIntoAFile : public testing::Test {
 protected:
  fs::path target() const { return directory_.path() / "bundle.zip"; }

  testkit::TempDir directory_;
};

TEST_F(BodyIntoAFile, HoldsTheWholeBodyAndMemoryNone) {
  FakeApiServer server;
  std::string body(300'001, 'z');
  body.front() = 'P';
  server.reply("GET", "/bundle.zip", HttpReply{.body = body});
  const auto reply = send({.url = server.base_url() + "/bundle.zip", .body_file = target()});
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "");
  EXPECT_EQ(read_file(target()), body);
  EXPECT_THAT(names_in(directory_.path()), testing::ElementsAre("bundle.zip"));
}

TEST_F(BodyIntoAFile, AFailedTransferLeavesNoFile) {
  CannedHttpServer cut_short(
      "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nPK\x03\x04 and no more");
  CannedHttpServer silent("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nPK\x03\x04",
                          CannedHttpServer::AfterReply::HoldOpen);
  for (const auto* server : {&cut_short, &silent}) {
    const auto reply = send({.url = server->url("/bundle.zip"),
                             .stall_limit = std::chrono::milliseconds(50),
                             .body_file = target()});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().status, 200);
    EXPECT_TRUE(names_in(directory_.path()).empty());
  }
}

TEST_F(BodyIntoAFile, AnErrorReplyStaysInMemory) {
  FakeApiServer server;
  server.reply("GET", "/bundle.zip", HttpReply{.status = 404, .body = "not here"});
  const auto reply = send({.url = server.base_url() + "/bundle.zip", .body_file = target()});
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, "not here");
  EXPECT_TRUE(names_in(directory_.path()).empty());
}

// "proxy-user:pa55 word" as the proxy's Basic credentials.
const std::string kProxyAuthorization = "Basic cHJveHktdXNlcjpwYTU1IHdvcmQ=";

network::proxy::ProxySettings through(const FakeConnectProxy& proxy, std::string no_proxy = "") {
  const std::string url = "http://proxy-user:pa55%20word@127.0.0.1:" + std::to_string(proxy.port());
  return network::proxy::ProxySettings{.https = network::proxy::parse_proxy_url(url),
                                       .http = network::proxy::parse_proxy_url(url),
                                       .bypass = network::proxy::parse_no_proxy(no_proxy)};
}

TEST(HttpClientProxyTest, TunnelsThroughTheProxyWithItsCredentials) {
  FakeConnectProxy proxy(kProxyAuthorization);
  FakeApiServer server;
  server.reply("POST", "/agent/x", HttpReply{.body = "through"});
  CannedHttpServer plain("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nplain");

  const auto reply =
      send(post(server.base_url() + "/agent/x"), testkit::test_transport(through(proxy)));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->body, "through");
  const auto plain_reply = send({.url = plain.url("/x")}, testkit::test_transport(through(proxy)));
  ASSERT_TRUE(plain_reply) << plain_reply.error().text;
  EXPECT_EQ(plain_reply->body, "plain");

  const auto asked = proxy.requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].request_line,
            "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1");
  EXPECT_EQ(asked[0].authorization, kProxyAuthorization);
  EXPECT_THAT(asked[1].request_line, HasSubstr("CONNECT 127.0.0.1:"));
  // The tunnel carries the request as it is; the proxy's credentials stay with the proxy.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].headers.count("proxy-authorization"), 0u);
}

// Hosts that no_proxy exempts: the request goes straight to the server.
class NoProxy : public testing::TestWithParam<std::string> {};

TEST_P(NoProxy, GoesAroundTheProxy) {
  FakeConnectProxy proxy;
  FakeApiServer server;
  server.reply("GET", "/x", HttpReply{.body = "direct"});
  std::string rule = GetParam();
  if (const auto at = rule.find("{port}"); at != std::string::npos) {
    rule.replace(at, 6, std::to_string(server.port()));
  }
  const auto reply =
      send({.url = server.base_url() + "/x"}, testkit::test_transport(through(proxy, rule)));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->body, "direct");
  EXPECT_TRUE(proxy.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Rules, NoProxy,
                         testing::Values("127.0.0.1", "*", "example.com, 127.0.0.1:{port}"));

TEST(HttpClientProxyTest, ARefusingProxyFailsWithoutItsCredentials) {
  FakeConnectProxy proxy("Basic c29tZW9uZTplbHNl");
  FakeApiServer server;
  const auto reply =
      send({.url = server.base_url() + "/x"}, testkit::test_transport(through(proxy)));
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().text, HasSubstr("proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                                            " refused the tunnel with status 407"));
  EXPECT_THAT(reply.error().text, Not(HasSubstr("pa55")));
  EXPECT_THAT(reply.error().text, Not(HasSubstr(kProxyAuthorization)));
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientProxyTest, AnUnusableProxySettingFailsRatherThanGoingAround) {
  FakeApiServer server;
  server.reply("GET", "/x", HttpReply{.body = "direct"});
  const auto reply =
      send({.url = server.base_url() + "/x"},
           testkit::test_transport({.https = network::proxy::parse_proxy_url("socks5://p:1")}));
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().text, HasSubstr("proxy"));
  EXPECT_TRUE(server.requests().empty());
}

// Clients made from one transport share its kept connections on one io_context, as the agent's
// REST calls do.
class KeptConnection : public testing::Test {
 protected:
  HttpResult call(Method method, const std::string& path) {
    HttpRequest request = post(server_.base_url() + path);
    request.method = method;
    if (method == Method::Get) request.body.reset();
    HttpClient client(transport_);
    return testkit::run_task(io_, client.send(std::move(request)));
  }
  // Each of `calls` answered with the body the server gave, and received by the server once.
  void expect_each_answered_once(Method method, int calls, const std::function<void()>& between) {
    const std::size_t before = server_.requests().size();
    for (int i = 0; i < calls; ++i) {
      between();
      const auto reply = call(method, "/agent/x");
      ASSERT_TRUE(reply) << "call " << i << ": " << reply.error().text;
      EXPECT_EQ(reply->body, "answer");
    }
    EXPECT_EQ(server_.requests().size(), before + static_cast<std::size_t>(calls));
  }

  FakeApiServer server_;
  network::transport::Transport transport_ = testkit::test_transport();
  net::io_context io_;
};

TEST_F(KeptConnection, CarriesEveryCallToItsOriginWithOneHandshake) {
  server_.otherwise([](const testkit::HttpExchange&) { return HttpReply{.body = "answer"}; });
  for (const Method method : {Method::Post, Method::Get})
    expect_each_answered_once(method, 3, [] {});
  EXPECT_EQ(server_.connections(), 1u);
  EXPECT_EQ(server_.handshakes().full, 1u);
  EXPECT_EQ(transport_.kept->size(io_.get_executor()), 1u);
}

// Calls that meet (the agent's rhythms do every 20 s) each take a connection, and each is kept.
TEST_F(KeptConnection, CallsThatMeetKeepAConnectionEach) {
  server_.otherwise([](const testkit::HttpExchange&) { return HttpReply{.body = "answer"}; });
  HttpClient client(transport_);
  for (int round = 0; round < 3; ++round) {
    auto first = testkit::spawn_task(io_, client.send({.url = server_.base_url() + "/a"}));
    auto second = testkit::spawn_task(io_, client.send({.url = server_.base_url() + "/b"}));
    ASSERT_TRUE(testkit::run_until(io_, [&] { return first->ended && second->ended; }));
    ASSERT_TRUE(first->take());
    ASSERT_TRUE(second->take());
  }
  EXPECT_EQ(server_.connections(), 2u);
  EXPECT_EQ(transport_.kept->size(io_.get_executor()), 2u);
}

// A server that closes connections (after every answer, saying so; as idle, without a word, just
// before the next call, as when its idle limit runs out) costs a new connection each time,
// resumed rather than full, and never a failed call or a request sent twice.
TEST_F(KeptConnection, AConnectionTheServerClosedIsNotUsed) {
  const std::function<void()> no_pause = [] {};
  const std::function<void()> close_idle_now = [this] { server_.close_idle_connections(); };
  for (const Method method : {Method::Post, Method::Get}) {
    SCOPED_TRACE(method == Method::Post ? "POST" : "GET");
    server_.otherwise([](const testkit::HttpExchange&) {
      return HttpReply{.body = "answer", .close_after_reply = true};
    });
    expect_each_answered_once(method, 3, no_pause);
    server_.otherwise([](const testkit::HttpExchange&) { return HttpReply{.body = "answer"}; });
    expect_each_answered_once(method, 3, close_idle_now);
  }

  // Each call on a new connection, except the first GET, on the last POST's connection, which
  // the server had kept. The first handshake only is a full one.
  EXPECT_EQ(server_.connections(), 11u);
  EXPECT_EQ(server_.handshakes().full, 1u);
  EXPECT_EQ(server_.handshakes().resumed, 10u);
}

// The server closes a kept connection once it has read the request, without an answer: it may
// have acted on it. Only a GET goes once more, on a new connection; a POST fails as it would have
// on a connection of its own.
TEST_F(KeptConnection, OnlyAGetGoesAgainWhenTheServerDropsItsRequest) {
  std::atomic<int> drops{0};
  server_.otherwise([&](const testkit::HttpExchange&) {
    if (drops.exchange(0) > 0) return HttpReply{.close_without_reply = true};
    return HttpReply{.body = "answer"};
  });
  ASSERT_TRUE(call(Method::Get, "/agent/x"));
  drops = 1;
  const auto get = call(Method::Get, "/agent/x");
  ASSERT_TRUE(get) << get.error().text;
  EXPECT_EQ(get->body, "answer");
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(server_.connections(), 2u);

  drops = 1;
  const auto posted = call(Method::Post, "/agent/x");
  EXPECT_FALSE(posted);
  EXPECT_EQ(server_.requests().size(), 4u);
  // A GET on a connection of its own is not repeated either.
  drops = 1;
  EXPECT_FALSE(call(Method::Get, "/agent/x"));
  EXPECT_EQ(server_.requests().size(), 5u);
}

TEST(HttpClientTlsTest, ResumesSessionsOnlyWithTheServerThatIssuedThem) {
  FakeApiServer server;
  server.reply("GET", "/x", HttpReply{.body = "answer"});
  network::transport::Transport transport = testkit::test_transport();
  transport.kept.reset();  // a connection for each exchange
  const std::string port = std::to_string(server.port());
  for (const std::string host : {"127.0.0.1", "127.0.0.1", "localhost", "localhost"}) {
    const auto reply = send({.url = "https://" + host + ":" + port + "/x"}, transport);
    ASSERT_TRUE(reply) << host << ": " << reply.error().text;
  }
  EXPECT_EQ(server.handshakes().full, 2u);
  EXPECT_EQ(server.handshakes().resumed, 2u);
}

TEST(HttpClientProxyTest, KeepsTheTunnelForTheNextCall) {
  FakeConnectProxy proxy(kProxyAuthorization);
  FakeApiServer server;
  server.reply("POST", "/agent/x", HttpReply{.body = "through"});
  HttpClient client(testkit::test_transport(through(proxy)));
  net::io_context io;
  for (int i = 0; i < 3; ++i) {
    const auto reply = testkit::run_task(io, client.send(post(server.base_url() + "/agent/x")));
    ASSERT_TRUE(reply) << reply.error().text;
  }
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace vendari::parts::network::http_client
