#include "cloud/api_server.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parts/network/http_client.hpp"
#include "parts/network/transport/any_stream.hpp"
#include "testkit/fake_api_server.hpp"
#include "testkit/run_task.hpp"
#include "testkit/run_until.hpp"
#include "testkit/test_pki.hpp"
#include "testkit/tls_client.hpp"

namespace vendari::cloud {
namespace {

namespace http = boost::beast::http;
namespace ssl = net::ssl;
using namespace std::chrono_literals;
using parts::network::transport::AnyStream;
using parts::network::transport::TlsStream;
using testing::ElementsAre;
using testing::Field;
using testkit::Answer;
using testkit::client_context;
using testkit::connect;
using testkit::exchange;
using testkit::FakeApiServer;
using testkit::request;
using testkit::run_task;
using testkit::run_until;
using testkit::Trust;

// The HTTPS client below finds the test CA the way the agent does, through the environment.
const auto* const trust_test_ca_environment =
    testing::AddGlobalTestEnvironment(new testkit::TrustTestCa);

class FakeApiServerTest : public testing::Test {
 protected:
  net::io_context io_;
  ssl::context tls_ = client_context(Trust::Environment);
};

TEST_F(FakeApiServerTest, AnswersFromTheScriptOnOneKeptAliveConnection) {
  FakeApiServer server;
  server.on("POST", "/api/v1/login?device=d1", [](const HttpExchange& asked) {
    return HttpReply{.status = 201,
                     .body = R"({"echo":)" + asked.body + "}",
                     .headers = {{"Location", "/api/v1/devices/d1"}}};
  });
  server.reply("GET", "/api/v1/time", {.body = R"({"now":1})"});

  TlsStream tls_stream(io_, tls_);
  ASSERT_FALSE(run_task(io_, connect(tls_stream, server.port(), "127.0.0.1")));
  AnyStream stream(std::move(tls_stream));
  auto login = request(http::verb::post, "/api/v1/login?device=d1", R"({"key":"k"})");
  login.set(http::field::authorization, "Bearer t0");
  login.insert("X-Trace", "a");
  login.insert("x-trace", "b");
  const Answer created = run_task(io_, exchange(stream, std::move(login)));
  const Answer time = run_task(io_, exchange(stream, request(http::verb::get, "/api/v1/time")));
  const Answer unknown =
      run_task(io_, exchange(stream, request(http::verb::get, "/api/v1/time?x")));

  ASSERT_FALSE(created.error || time.error || unknown.error);
  EXPECT_EQ(created.response.result_int(), 201u);
  EXPECT_EQ(created.response.body(), R"({"echo":{"key":"k"}})");
  EXPECT_EQ(created.response[http::field::location], "/api/v1/devices/d1");
  EXPECT_EQ(created.response[http::field::content_type], "application/json");
  EXPECT_EQ(time.response.result_int(), 200u);
  EXPECT_EQ(time.response.body(), R"({"now":1})");
  EXPECT_EQ(unknown.response.result_int(), 404u);
  EXPECT_EQ(unknown.response.body(), "{}");

  const auto asked = server.requests();
  ASSERT_THAT(asked, ElementsAre(Field(&HttpExchange::target, "/api/v1/login?device=d1"),
                                 Field(&HttpExchange::target, "/api/v1/time"),
                                 Field(&HttpExchange::target, "/api/v1/time?x")));
  EXPECT_EQ(asked[0].method, "POST");
  EXPECT_EQ(asked[0].body, R"({"key":"k"})");
  EXPECT_EQ(asked[0].headers.at("authorization"), "Bearer t0");
  EXPECT_EQ(asked[0].headers.at("x-trace"), "a, b");
  EXPECT_EQ(asked[1].method, "GET");
}

TEST_F(FakeApiServerTest, ALateReplyHoldsUpNeitherOtherClientsNorTheDestructor) {
  auto server = std::make_unique<FakeApiServer>();
  server->reply("GET", "/slow", {.delay = 24h});
  server->reply("GET", "/fast", {.body = "{}"});

  TlsStream slow_tls(io_, tls_);
  ASSERT_FALSE(run_task(io_, connect(slow_tls, server->port(), "127.0.0.1")));
  AnyStream slow(std::move(slow_tls));
  std::optional<Answer> slow_answer;
  net::co_spawn(io_, exchange(slow, request(http::verb::get, "/slow")),
                [&](std::exception_ptr, Answer answer) { slow_answer = std::move(answer); });
  ASSERT_TRUE(run_until(io_, [&] { return server->requests().size() == 1; }));

  TlsStream fast_tls(io_, tls_);
  ASSERT_FALSE(run_task(io_, connect(fast_tls, server->port(), "127.0.0.1")));
  AnyStream fast(std::move(fast_tls));
  const Answer fast_answer = run_task(io_, exchange(fast, request(http::verb::get, "/fast")));
  ASSERT_FALSE(fast_answer.error) << fast_answer.error.message();
  EXPECT_EQ(fast_answer.response.result_int(), 200u);
  EXPECT_FALSE(slow_answer.has_value());

  server.reset();
  ASSERT_TRUE(run_until(io_, [&] { return slow_answer.has_value(); }));
  EXPECT_TRUE(slow_answer->error) << "answered " << slow_answer->response.result_int();
}

TEST_F(FakeApiServerTest, CloseWithoutReplyDropsTheConnectionAfterTheRequest) {
  FakeApiServer server;
  server.reply("POST", "/api/v1/report", {.close_without_reply = true});
  TlsStream tls_stream(io_, tls_);
  ASSERT_FALSE(run_task(io_, connect(tls_stream, server.port(), "127.0.0.1")));
  AnyStream stream(std::move(tls_stream));
  const Answer answer =
      run_task(io_, exchange(stream, request(http::verb::post, "/api/v1/report", "{}")));
  EXPECT_TRUE(answer.error) << "answered " << answer.response.result_int();
  EXPECT_THAT(server.requests(), ElementsAre(Field(&HttpExchange::body, "{}")));
}

// The agent's own HTTPS client has to be served: the certificates, HTTP/1.1 and a large body.
TEST(FakeApiServerAgentClientTest, ServesTheAgentsClient) {
  FakeApiServer server;
  server.on("POST", "/api/v1/upload", [](const HttpExchange& asked) {
    return HttpReply{.body = std::to_string(asked.body.size())};
  });
  const std::string body(3 * 1024 * 1024, 'b');
  parts::network::http_client::HttpClient client(testkit::test_transport());
  const auto reply = testkit::run_task(
      client.send({.method = parts::network::http_client::Method::Post,
                   .url = server.base_url() + "/api/v1/upload",
                   .body = body,
                   .timeout = std::chrono::seconds(60)}));  // a hang becomes a failure
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, std::to_string(body.size()));
}

}  // namespace
}  // namespace vendari::cloud
