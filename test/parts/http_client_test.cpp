/*
 * Sends real requests through HttpClient::send_blocking and checks both ends of the exchange: the
 * result the caller gets and what the server recorded. FakeApiServer answers by method and path,
 * so a test registers its replies before it sends. CannedHttpServer sends back a fixed string of
 * bytes instead, for replies whose Content-Length does not match the body. A result holds either a
 * reply or an error with a text and an optional status, so tests assert which one it is before
 * they look inside.
 */
#include "parts/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/canned_http_server.hpp"
#include "fakes/fake_api_server.hpp"

namespace vendari::parts::http_client {
namespace {

using fakes::CannedHttpServer;
using fakes::FakeApiServer;
using fakes::HttpReply;
using testing::HasSubstr;

// GoogleTest owns the environment from here on, so it must not be deleted. A namespace-scope
// initialiser registers it before RUN_ALL_TESTS, which is when environments are set up.
const auto* const trust_test_ca_environment =
    testing::AddGlobalTestEnvironment(new fakes::TrustTestCa);

// The third header field is true for the two identity headers. These are the ones the client drops
// when a redirect leaves the origin, while Accept stays. The redirect test expects the default
// body back literally, so change both together.
HttpRequest post(std::string url, std::string body = R"({"a":1})") {
  return {.method = Method::Post,
          .url = std::move(url),
          .headers = {{"Content-Type", "application/json"},
                      {"Accept", "application/json"},
                      {"Agent-Id", "agent-7", true},
                      {"Agent-Secret", "s3cr3t", true}},
          .body = std::move(body)};
}

TEST(HttpClientTest, SendsHeadersAndBodyAndGivesBackStatusAndBody) {
  FakeApiServer server;
  server.reply("POST", "/agent/x", HttpReply{.status = 201, .body = R"({"ok":true})"});
  // Large enough that a client waiting for "100 Continue" would stall.
  const std::string body(300000, 'k');
  const auto reply = HttpClient::send_blocking(post(server.base_url() + "/agent/x", body));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, R"({"ok":true})");

  const auto seen = server.requests();
  // An ASSERT, because the lines below index seen[0], which an empty list does not have.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, body);
  // Looked up in lower case although post() writes the names with capitals; keep new lookups in
  // lower case too.
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].headers.at("accept"), "application/json");
  EXPECT_EQ(seen[0].headers.at("agent-id"), "agent-7");
  EXPECT_EQ(seen[0].headers.at("agent-secret"), "s3cr3t");
  // libcurl adds "Expect: 100-continue" to large uploads by itself, so its absence has to be
  // brought about by the client.
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);
}

TEST(HttpClientTest, FollowsRedirectsLikeABrowser) {
  FakeApiServer server;
  server.reply("POST", "/keep", HttpReply{.status = 307, .headers = {{"Location", "/kept"}}});
  server.reply("POST", "/kept", HttpReply{.body = "kept"});
  server.reply("POST", "/moved", HttpReply{.status = 302, .headers = {{"Location", "/now-get"}}});
  // Registered under GET while /moved is posted, so the method has to change on the way for this
  // reply to match.
  server.reply("GET", "/now-get", HttpReply{.body = "got"});

  const auto kept = HttpClient::send_blocking(post(server.base_url() + "/keep"));
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_EQ(kept->body, "kept");
  const auto moved = HttpClient::send_blocking(post(server.base_url() + "/moved"));
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(moved->body, "got");

  const auto seen = server.requests();
  // Two sends of two requests each, recorded in order: /keep, /kept, /moved, /now-get. Indexes 1
  // and 3 are therefore the ones made by following a redirect.
  ASSERT_EQ(seen.size(), 4u);
  // 307 repeats the POST with its body and identity on the same origin.
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, R"({"a":1})");
  EXPECT_EQ(seen[1].headers.at("agent-secret"), "s3cr3t");
  // 302 turns it into a GET without a body.
  EXPECT_EQ(seen[3].method, "GET");
  EXPECT_EQ(seen[3].body, "");
}

// A different port is enough to make another origin. The 307 keeps the request a POST, so a header
// missing at the second server was left out on purpose and not lost in a change to GET.
TEST(HttpClientTest, NeverCarriesTheIdentityToAnotherOrigin) {
  FakeApiServer cloud;
  FakeApiServer elsewhere;
  cloud.reply("POST", "/agent/x",
              HttpReply{.status = 307, .headers = {{"Location", elsewhere.base_url() + "/y"}}});
  elsewhere.reply("POST", "/y", HttpReply{.body = "elsewhere"});

  const auto reply = HttpClient::send_blocking(post(cloud.base_url() + "/agent/x"));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->body, "elsewhere");
  const auto seen = elsewhere.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.count("agent-id"), 0u);
  EXPECT_EQ(seen[0].headers.count("agent-secret"), 0u);
  // An unmarked header still arrives, which shows that the client drops the identity and not the
  // whole header list.
  EXPECT_EQ(seen[0].headers.at("accept"), "application/json");
}

TEST(HttpClientTest, RefusesUnsafeOrEndlessRedirects) {
  FakeApiServer server;
  // The server listens on this very port, so "refused" in the error below cannot stem from a
  // failed connection; it has to be the client declining the step down to plain http.
  const auto plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/plain";
  server.reply("POST", "/down", HttpReply{.status = 301, .headers = {{"Location", plain}}});
  server.reply("POST", "/loop", HttpReply{.status = 308, .headers = {{"Location", "/loop"}}});

  const auto down = HttpClient::send_blocking(post(server.base_url() + "/down"));
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().text, HasSubstr("refused"));
  const auto loop = HttpClient::send_blocking(post(server.base_url() + "/loop"));
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().text, HasSubstr("redirects"));
  // One request for /down, whose target is not contacted, and eleven for /loop: 1 + 1 + 10 = 12.
  EXPECT_EQ(server.requests().size(), 12u);  // the first and ten repeats, then it gave up
}

TEST(HttpClientTest, TransportFailuresAreErrorsWithoutSecrets) {
  FakeApiServer server;
  server.reply("POST", "/slow", HttpReply{.delay = std::chrono::seconds(5)});
  server.reply("POST", "/huge", HttpReply{.body = std::string(2000, 'x')});
  server.reply("POST", "/hang-up", HttpReply{.close_without_reply = true});

  auto slow = post(server.base_url() + "/slow");
  // Far below the 5 s delay of /slow, so the timeout ends the transfer and not the reply.
  slow.timeout = std::chrono::milliseconds(100);
  auto huge = post(server.base_url() + "/huge");
  // Half of the 2000 bytes that /huge sends.
  huge.max_reply_bytes = 1000;
  std::uint16_t closed_port = 0;
  {
    // The server is destroyed at the end of the block, which leaves a port number that nothing
    // listens on.
    FakeApiServer gone;
    closed_port = gone.port();
  }
  for (const auto& request :
       {slow, huge, post(server.base_url() + "/hang-up"),
        post("https://127.0.0.1:" + std::to_string(closed_port) + "/agent/x")}) {
    const auto reply = HttpClient::send_blocking(request);
    ASSERT_FALSE(reply) << request.url << " gave " << reply->status;
    EXPECT_FALSE(reply.error().text.empty());
    // The requests built by post() carry this value in a header, so an error text that quoted the
    // request headers would show it.
    EXPECT_THAT(reply.error().text, testing::Not(HasSubstr("s3cr3t")));
  }
}

TEST(HttpClientTest, GivesAnAnnouncedBodyItsWholeSizeAtOnce) {
  FakeApiServer server;
  const std::string body(1'000'003, 'b');
  server.reply("GET", "/bundle.zip", HttpReply{.body = body});
  // Just the URL is given: the default method has to be GET, as the reply is registered under it.
  const auto reply = HttpClient::send_blocking({.url = server.base_url() + "/bundle.zip"});
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->body, body);
  // libcurl hands the body over in pieces of at most 16 kB; a string grown piece by piece ends
  // with room to spare (up to twice its size), one sized up front with exactly its size.
  EXPECT_EQ(reply->body.capacity(), body.size());
}

TEST(HttpClientTest, AnAnnouncedLengthBeyondTheLimitFailsBeforeTheBody) {
  // Were the announced length believed, the client would try to hold a terabyte; were it
  // ignored, the transfer would end as cut short instead.
  CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\nabc");
  // No max_reply_bytes is set, so the default limit applies: 16777216 bytes, or 16 MiB.
  const auto reply = HttpClient::send_blocking({.url = server.url("/bundle.zip")});
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().text, HasSubstr("larger than 16777216 bytes"));
}

TEST(HttpClientTest, AFailureAfterTheReplyHeadKeepsItsStatus) {
  // Announces 1000 bytes and sends 9, so the failure comes after the status line was read.
  CannedHttpServer cut_short("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this");
  const auto cut = HttpClient::send_blocking({.url = cut_short.url("/bundle.zip")});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().status, 200);

  std::uint16_t closed_port = 0;
  {
    FakeApiServer gone;
    closed_port = gone.port();
  }
  const auto refused = HttpClient::send_blocking(
      {.url = "https://127.0.0.1:" + std::to_string(closed_port) + "/bundle.zip"});
  ASSERT_FALSE(refused);
  // Without a connection there is no status line, and the status stays empty instead of becoming
  // 0.
  EXPECT_EQ(refused.error().status, std::nullopt);
}

TEST(HttpClientTest, RefusesServersItCannotVerify) {
  FakeApiServer wrong_host(fakes::TestPki::instance().wrong_host);
  FakeApiServer untrusted(fakes::TestPki::instance().untrusted);
  for (auto* server : {&wrong_host, &untrusted}) {
    server->reply("POST", "/agent/x", HttpReply{.body = "{}"});
    const auto reply = HttpClient::send_blocking(post(server->base_url() + "/agent/x"));
    ASSERT_FALSE(reply);
    // libcurl's wording depends on the TLS library beneath it, hence two accepted words.
    EXPECT_THAT(reply.error().text, testing::AnyOf(HasSubstr("certificate"), HasSubstr("SSL")));
    // Nothing reached the server: the request never left the client.
    EXPECT_TRUE(server->requests().empty());
  }
}

}  // namespace
}  // namespace vendari::parts::http_client
