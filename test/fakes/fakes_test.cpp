/*
 * Checks the fakes that other tests depend on: the HTTPS, queue and channel servers through real
 * loopback connections, and the manual clock through racing and sleeping coroutines. Client
 * coroutines run on an io_context owned by the test and advance only while run_task or run_until
 * drives it. The servers progress without that context, so what they have received is polled with
 * wait_until before it is compared. TLS clients take the test CA from its file or from the
 * environment that is set up once for the whole program.
 */
#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "fakes/fake_api_server.hpp"
#include "fakes/fake_channel_server.hpp"
#include "fakes/fake_queue_server.hpp"
#include "fakes/manual_clock.hpp"
#include "fakes/test_pki.hpp"
#include "parts/cc/queue_connection.hpp"
#include "parts/network/http_client.hpp"
#include "parts/network/transport/any_stream.hpp"
#include "testkit/run_task.hpp"
#include "testkit/run_until.hpp"

namespace vendari::fakes {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;
using parts::network::transport::AnyStream;
using parts::network::transport::TlsStream;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::Field;
using testing::IsEmpty;
using testkit::run_task;
using testkit::run_until;
using testkit::wait_until;

// The HTTPS client below finds the test CA the way the agent does, through the environment.
const auto* const trust_test_ca_environment = testing::AddGlobalTestEnvironment(new TrustTestCa);

// Where a client gets its trusted CAs: the CA file itself, OpenSSL's default paths, or nowhere.
enum class Trust { TestCaFile, Environment, Nothing };

ssl::context client_context(Trust trust) {
  ssl::context context(ssl::context::tls_client);
  // Verification is on even for Trust::Nothing, so an empty store makes the handshake fail instead
  // of skipping the check.
  context.set_verify_mode(ssl::verify_peer);
  if (trust == Trust::TestCaFile) context.load_verify_file(TestPki::instance().ca_file.string());
  // The default paths honour SSL_CERT_FILE, so this depends on the global test environment having
  // been set up first.
  if (trust == Trust::Environment) context.set_default_verify_paths();
  return context;
}

// The token keeps a reference to ec, which must therefore outlive the operation it is passed to.
const auto into = [](beast::error_code& ec) { return net::redirect_error(net::use_awaitable, ec); };

// TCP connect and TLS handshake, checking the certificate against `host` unless it is empty.
net::awaitable<beast::error_code> connect(TlsStream& stream, std::uint16_t port, std::string host) {
  beast::error_code ec;
  co_await beast::get_lowest_layer(stream).async_connect(
      {net::ip::make_address_v4("127.0.0.1"), port}, into(ec));
  if (ec) co_return ec;
  if (!host.empty()) {
    SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
    stream.set_verify_callback(ssl::host_name_verification(host));
  }
  co_await stream.async_handshake(ssl::stream_base::client, into(ec));
  co_return ec;
}

// The reason code means something only within the SSL category, hence the first test. A refused or
// reset connection then does not pass for a rejected certificate.
bool is_verification_failure(const beast::error_code& ec) {
  return ec.category() == net::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

http::request<http::string_body> request(http::verb verb, std::string target,
                                         std::string body = "") {
  http::request<http::string_body> out{verb, target, 11};
  out.set(http::field::host, "127.0.0.1");
  out.body() = std::move(body);
  // Adds Content-Length for the body just set. Version 11 above is HTTP/1.1, where connections
  // stay open by default.
  out.prepare_payload();
  return out;
}

// The response counts only when error is unset.
struct Answer {
  beast::error_code error;
  http::response<http::string_body> response;
};

// Over the connected stream, taken as the agent's own HTTP and WebSocket code takes its streams.
net::awaitable<Answer> exchange(AnyStream& stream, http::request<http::string_body> request) {
  // The request is a by-value parameter, so the coroutine owns it during the write. The stream is
  // only referenced and has to outlive the exchange.
  Answer answer;
  co_await http::async_write(stream, request, into(answer.error));
  if (answer.error) co_return answer;
  beast::flat_buffer buffer;
  co_await http::async_read(stream, buffer, answer.response, into(answer.error));
  co_return answer;
}

struct IdentityCase {
  std::string name;
  // A pointer to member, so the table can name an identity while the test fetches the TestPki
  // instance itself when it runs.
  ServerIdentity TestPki::*identity;
  bool trusted;                    // issued by the CA in ca_file
  std::vector<std::string> names;  // of the hosts tried, those it is for
};

// GoogleTest finds this through argument-dependent lookup and prints the row's name for the
// parameter.
void PrintTo(const IdentityCase& row, std::ostream* out) {
  *out << row.name;
}

class TestPkiIdentity : public testing::TestWithParam<IdentityCase> {};

TEST_P(TestPkiIdentity, PassesVerificationOnlyWhenTrustedAndForItsNames) {
  const auto& row = GetParam();
  FakeApiServer server(TestPki::instance().*(row.identity));
  net::io_context io;
  // Each call builds a new context and connection, so no trust or TLS session carries over from
  // one attempt to the next.
  const auto handshake = [&](Trust trust, std::string host) {
    auto tls = client_context(trust);
    TlsStream stream(io, tls);
    beast::error_code ec = run_task(io, connect(stream, server.port(), std::move(host)));
    // Each success also shows the server still serving after the failures before it.
    if (!ec) {
      // The stream moves into the wrapper for one HTTP round trip. Nothing is scripted, so the
      // server answers 404, which still counts as success because only transport errors are
      // returned.
      AnyStream connected(std::move(stream));
      ec = run_task(io, exchange(connected, request(http::verb::get, "/"))).error;
    }
    return ec;
  };

  // Without any trusted CA, all three identities must fail, whatever names they carry.
  EXPECT_TRUE(is_verification_failure(handshake(Trust::Nothing, "")));
  for (const std::string host : {"wrong-host.invalid", "localhost", "127.0.0.1"}) {
    // For the WrongHost row, "wrong-host.invalid" is found once and must pass, while "localhost"
    // is found zero times and must fail. For Untrusted, all three hosts must fail even though two
    // of them are in its names.
    const bool valid = row.trusted && std::ranges::count(row.names, host) == 1;
    const beast::error_code ec = handshake(Trust::TestCaFile, host);
    if (valid)
      EXPECT_FALSE(ec) << host << ": " << ec.message();
    else
      EXPECT_TRUE(is_verification_failure(ec)) << host << ": " << ec.message();
  }
  // With no host to compare, the chain alone decides: WrongHost passes here and Untrusted does
  // not.
  const beast::error_code chain_only = handshake(Trust::TestCaFile, "");
  EXPECT_EQ(!chain_only, row.trusted) << chain_only.message();
}

INSTANTIATE_TEST_SUITE_P(
    Identities, TestPkiIdentity,
    testing::Values(
        IdentityCase{"Localhost", &TestPki::localhost, true, {"localhost", "127.0.0.1"}},
        IdentityCase{"WrongHost", &TestPki::wrong_host, true, {"wrong-host.invalid"}},
        IdentityCase{"Untrusted", &TestPki::untrusted, false, {"localhost", "127.0.0.1"}}),
    [](const testing::TestParamInfo<IdentityCase>& row) { return row.param.name; });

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
  // All three exchanges share this one stream, so the later two succeed only if the server keeps
  // the connection open after a reply.
  AnyStream stream(std::move(tls_stream));
  auto login = request(http::verb::post, "/api/v1/login?device=d1", R"({"key":"k"})");
  login.set(http::field::authorization, "Bearer t0");
  // Unlike set, insert keeps both fields although their names differ only in case. The server must
  // log them under one lower-case name, joined as "a, b".
  login.insert("X-Trace", "a");
  login.insert("x-trace", "b");
  const Answer created = run_task(io_, exchange(stream, std::move(login)));
  const Answer time = run_task(io_, exchange(stream, request(http::verb::get, "/api/v1/time")));
  // The path is scripted but the query is not, so this has to miss the "/api/v1/time" entry and
  // get the default 404.
  const Answer unknown =
      run_task(io_, exchange(stream, request(http::verb::get, "/api/v1/time?x")));

  ASSERT_FALSE(created.error || time.error || unknown.error);
  EXPECT_EQ(created.response.result_int(), 201u);
  EXPECT_EQ(created.response.body(), R"({"echo":{"key":"k"}})");
  EXPECT_EQ(created.response[http::field::location], "/api/v1/devices/d1");
  // The script gave only a Location, so the content type is the server's default.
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
  // Held by pointer so that the server can be destroyed in mid-test while a client is still
  // waiting.
  auto server = std::make_unique<FakeApiServer>();
  server->reply("GET", "/slow", {.delay = 24h});
  server->reply("GET", "/fast", {.body = "{}"});

  TlsStream slow_tls(io_, tls_);
  ASSERT_FALSE(run_task(io_, connect(slow_tls, server->port(), "127.0.0.1")));
  AnyStream slow(std::move(slow_tls));
  std::optional<Answer> slow_answer;
  // Leaves the slow request running. It advances whenever io_ is driven, including by the fast
  // client's calls below.
  net::co_spawn(io_, exchange(slow, request(http::verb::get, "/slow")),
                [&](std::exception_ptr, Answer answer) { slow_answer = std::move(answer); });
  // The server logs a request before it starts the delay, so a count of one means that the slow
  // request has been taken in.
  ASSERT_TRUE(run_until(io_, [&] { return server->requests().size() == 1; }));

  TlsStream fast_tls(io_, tls_);
  ASSERT_FALSE(run_task(io_, connect(fast_tls, server->port(), "127.0.0.1")));
  AnyStream fast(std::move(fast_tls));
  const Answer fast_answer = run_task(io_, exchange(fast, request(http::verb::get, "/fast")));
  ASSERT_FALSE(fast_answer.error) << fast_answer.error.message();
  EXPECT_EQ(fast_answer.response.result_int(), 200u);
  // The fast exchange drove the same io_, so a slow reply that had arrived too early would show up
  // here.
  EXPECT_FALSE(slow_answer.has_value());

  // The reply is still 24 hours away. Destruction must drop the waiting connection, which the
  // client sees as an error and not as a late answer.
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
  // The connection was dropped, yet the request must have been read and logged first.
  EXPECT_THAT(server.requests(), ElementsAre(Field(&HttpExchange::body, "{}")));
}

// The agent's own HTTPS client has to be served: the certificates, HTTP/1.1 and a large body.
TEST(FakeApiServerAgentClientTest, ServesTheAgentsClient) {
  FakeApiServer server;
  server.on("POST", "/api/v1/upload", [](const HttpExchange& asked) {
    return HttpReply{.body = std::to_string(asked.body.size())};
  });
  // 3,145,728 bytes, so the scripted answer is the text "3145728". A body cut short on its way
  // would change that number.
  const std::string body(3 * 1024 * 1024, 'b');
  parts::network::http_client::HttpClient client(test_transport());
  const auto reply = testkit::run_task(
      client.send({.method = parts::network::http_client::Method::Post,
                   .url = server.base_url() + "/api/v1/upload",
                   .body = body,
                   .timeout = std::chrono::seconds(60)}));  // a hang becomes a failure
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, std::to_string(body.size()));
}

using WebSocket = websocket::stream<AnyStream>;

// The data and is_text of a message count only when error is unset.
struct Message {
  beast::error_code error;
  std::string data;
  bool is_text = false;
};

// A WebSocket client over TLS that trusts the test CA; each call runs to its end.
class QueueClient {
 public:
  explicit QueueClient(net::io_context& io) : io_(io), tls_(client_context(Trust::TestCaFile)) {}

  // Has to come before every other call: the rest dereference ws_, which stays empty until the TLS
  // connection is up.
  beast::error_code open(std::uint16_t port, std::string target) {
    return run_task(io_, handshake(port, std::move(target)));
  }
  Message read() { return run_task(io_, read_message()); }
  // Leaves the read running; `done` gets its result.
  void start_read(std::optional<Message>& done) {
    // The read advances only while something drives io_. `done` is captured by reference and must
    // outlive the read, and no second read may start on this client meanwhile.
    net::co_spawn(io_, read_message(),
                  [&done](std::exception_ptr, Message message) { done = std::move(message); });
  }
  // With fin false the message stays open and the next write continues it.
  beast::error_code write(std::string text, bool fin = true) {
    return run_task(io_, write_fragment(std::move(text), fin));
  }
  beast::error_code ping(std::string payload) {
    return run_task(io_, send_ping(std::move(payload)));
  }
  beast::error_code close() { return run_task(io_, send_close()); }

  websocket::response_type upgrade_response;
  // Filled from the control callback, which Beast calls while a read is in progress, so pongs show
  // up here only after a read.
  std::vector<std::string> pongs;  // payloads, in order of arrival

 private:
  net::awaitable<beast::error_code> handshake(std::uint16_t port, std::string target) {
    TlsStream stream(io_, tls_);
    beast::error_code ec = co_await connect(stream, port, "127.0.0.1");
    if (ec) co_return ec;
    ws_.emplace(AnyStream(std::move(stream)));
    // Installed anew for each stream, since emplace starts with a fresh one. It captures this, so
    // the client must stay where it is while the stream lives.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload.data(), payload.size());
    });
    // Has to be set before the handshake, because the decorator edits the upgrade request as it is
    // built.
    ws_->set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(http::field::authorization, "Bearer t0");
    }));
    // The response is filled in even when the server declines, which lets a test look at the
    // refusal's status.
    co_await ws_->async_handshake(upgrade_response, "127.0.0.1", target, into(ec));
    co_return ec;
  }
  net::awaitable<Message> read_message() {
    Message message;
    beast::flat_buffer buffer;
    // Returns one whole message, with its fragments already joined.
    co_await ws_->async_read(buffer, into(message.error));
    message.data = beast::buffers_to_string(buffer.data());
    message.is_text = ws_->got_text();
    co_return message;
  }
  net::awaitable<beast::error_code> write_fragment(std::string text, bool fin) {
    beast::error_code ec;
    ws_->text(true);
    // `text` is a by-value parameter, so the coroutine keeps the bytes alive until the write is
    // done.
    co_await ws_->async_write_some(fin, net::buffer(text), into(ec));
    co_return ec;
  }
  net::awaitable<beast::error_code> send_ping(std::string payload) {
    beast::error_code ec;
    // A control frame carries at most 125 bytes of payload, so pings have to stay short.
    co_await ws_->async_ping(websocket::ping_data(payload.c_str()), into(ec));
    co_return ec;
  }
  net::awaitable<beast::error_code> send_close() {
    beast::error_code ec;
    // Sends a close frame and waits for the peer's, so a result without error shows that the
    // server answered the close.
    co_await ws_->async_close(websocket::close_code::normal, into(ec));
    co_return ec;
  }

  net::io_context& io_;
  ssl::context tls_;
  std::optional<WebSocket> ws_;  // once connected
};

const std::string consumer_target =
    "/ws/v2/consumer/persistent/public/default/device-d1/device-d1?receiverQueueSize=10";

// Sizes on each side of the 7-, 16- and 64-bit length encodings, in bytes that all differ, so
// that a slip in masking or length shows.
std::vector<std::string> payloads_of_every_length() {
  std::vector<std::string> payloads;
  // 125 is the last size that fits the 7-bit length and 126 the first that needs 16 bits. 65535 is
  // the last of those and 65536 the first that needs 64 bits.
  for (const std::size_t size : {0u, 125u, 126u, 300u, 65535u, 65536u, 70000u}) {
    std::string payload(size, '\0');
    // A step of 7 visits all 26 letters before repeating, and adding the size shifts the start.
    // For 300 bytes the first is 300 % 26 = 14, an 'o', and the next is 307 % 26 = 21, a 'v'.
    for (std::size_t i = 0; i < size; ++i)
      payload[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    payloads.push_back(std::move(payload));
  }
  return payloads;
}

class FakeQueueServerTest : public testing::Test {
 protected:
  net::io_context io_;
  FakeQueueServer server_;
};

TEST_F(FakeQueueServerTest, DeliversPushedFramesInOrderHeldOnesFirst) {
  const auto payloads = payloads_of_every_length();
  // Pushed with no client connected: the server has to keep it and send it ahead of what is pushed
  // later.
  server_.push_text("held");
  QueueClient client(io_);
  ASSERT_FALSE(client.open(server_.port(), consumer_target));
  // Everything is pushed before the first read, so the server has to queue the frames and keep
  // their order.
  for (const auto& payload : payloads) server_.push_text(payload);
  // The length is given because the literal starts with a zero byte, which would otherwise end the
  // string at once.
  server_.push_binary(std::string("\x00\xff\x80", 3));

  const Message held = client.read();
  EXPECT_EQ(held.data, "held");
  for (const auto& payload : payloads) {
    const Message message = client.read();
    ASSERT_FALSE(message.error) << message.error.message();
    EXPECT_TRUE(message.is_text);
    EXPECT_EQ(message.data, payload) << "of " << payload.size() << " bytes";
  }
  const Message binary = client.read();
  EXPECT_FALSE(binary.is_text);
  EXPECT_EQ(binary.data, std::string("\x00\xff\x80", 3));

  const auto connections = server_.connections();
  ASSERT_THAT(connections, ElementsAre(Field(&QueueConnectionRecord::target, consumer_target)));
  EXPECT_EQ(connections[0].headers.at("authorization"), "Bearer t0");
  EXPECT_EQ(server_.open_connections(), 1u);
}

TEST_F(FakeQueueServerTest, ReadsMaskedAndFragmentedMessagesAndAnswersTheClose) {
  const auto payloads = payloads_of_every_length();
  QueueClient client(io_);
  ASSERT_FALSE(client.open(server_.port(), consumer_target));
  for (const auto& payload : payloads) ASSERT_FALSE(client.write(payload));
  // A ping may come between the fragments of a message.
  ASSERT_FALSE(client.write("frag", false));
  // Sent while the message is still open. The server has to count it without breaking the assembly
  // of "frag" and "mented".
  ASSERT_FALSE(client.ping("between"));
  ASSERT_FALSE(client.write("mented"));

  std::vector<std::string> expected = payloads;
  expected.push_back("fragmented");
  // A finished write only means that the bytes were sent, so the test waits until the server has
  // taken in every message.
  ASSERT_TRUE(wait_until([&] { return server_.received_texts().size() == expected.size(); }));
  EXPECT_EQ(server_.received_texts(), expected);
  EXPECT_EQ(server_.pings_received(), 1u);

  // This client reads nothing else, so the close handshake is where the server's close frame is
  // awaited.
  const beast::error_code closed = client.close();
  EXPECT_FALSE(closed) << closed.message();
  EXPECT_TRUE(wait_until([&] { return server_.open_connections() == 0; }));
}

struct PongCase {
  std::string name;
  PongPolicy policy;
  std::vector<std::string> answered;  // payloads of the pings "1" to "4" that get a pong
};

void PrintTo(const PongCase& row, std::ostream* out) {
  *out << row.name;
}

class FakeQueueServerPongs : public testing::TestWithParam<PongCase> {};

TEST_P(FakeQueueServerPongs, AnswersPingsAsThePolicySays) {
  net::io_context io;
  FakeQueueServer server;
  // Set before the client connects, so that the policy covers the very first ping.
  server.set_pong_policy(GetParam().policy);
  QueueClient client(io);
  ASSERT_FALSE(client.open(server.port(), consumer_target));
  for (std::size_t ping = 1; ping <= 4; ++ping) {
    ASSERT_FALSE(client.ping(std::to_string(ping)));
    // Waiting for each ping to be counted keeps them in step, so EveryOther skips 1 and 3 and
    // answers 2 and 4 on every run.
    ASSERT_TRUE(wait_until([&] { return server.pings_received() == ping; }));
  }
  // Pushed after the last ping was handled, so any pong is on the wire before it.
  server.push_text("after the pings");
  // This read also collects the pongs: those that arrive ahead of the text go to the control
  // callback before the text is returned.
  EXPECT_EQ(client.read().data, "after the pings");
  EXPECT_THAT(client.pongs, ElementsAreArray(GetParam().answered));
}

INSTANTIATE_TEST_SUITE_P(
    Policies, FakeQueueServerPongs,
    testing::Values(PongCase{"Always", PongPolicy::Always, {"1", "2", "3", "4"}},
                    PongCase{"Never", PongPolicy::Never, {}},
                    PongCase{"EveryOther", PongPolicy::EveryOther, {"2", "4"}}),
    [](const testing::TestParamInfo<PongCase>& row) { return row.param.name; });

TEST_F(FakeQueueServerTest, ASilentConnectionGetsNothingAndItsFramesWaitForTheNext) {
  QueueClient silenced(io_);
  ASSERT_FALSE(silenced.open(server_.port(), consumer_target));
  // Applies to the connection that is open now; the one opened further down is served normally.
  server_.go_silent();
  ASSERT_FALSE(silenced.write("an acknowledgement nobody reads"));
  ASSERT_FALSE(silenced.ping("unanswered"));
  // Pings are still counted in silence. This one followed the text on the same connection, so once
  // it is counted the text has gone by too, and the empty list below is not just an early look.
  ASSERT_TRUE(wait_until([&] { return server_.pings_received() == 1; }));
  EXPECT_THAT(server_.received_texts(), IsEmpty());

  std::optional<Message> silenced_read;
  // Started before the push, so a frame wrongly sent to the silent connection would end this read
  // with data and no error.
  silenced.start_read(silenced_read);
  server_.push_text("held");
  QueueClient next(io_);
  ASSERT_FALSE(next.open(server_.port(), consumer_target));
  EXPECT_EQ(next.read().data, "held");
  EXPECT_EQ(server_.open_connections(), 2u);

  // Has to end both connections, the silent one included, and both clients must see an error.
  server_.drop_connections();
  ASSERT_TRUE(run_until(io_, [&] { return silenced_read.has_value(); }));
  EXPECT_TRUE(silenced_read->error) << "got " << silenced_read->data;
  EXPECT_THAT(silenced.pongs, IsEmpty());
  EXPECT_TRUE(next.read().error);
  EXPECT_TRUE(wait_until([&] { return server_.open_connections() == 0; }));
}

TEST_F(FakeQueueServerTest, RefusedUpgradesGetTheStatusAndLeaveNoRecord) {
  server_.refuse_upgrades(401);
  QueueClient refused(io_);
  // Beast reports this error when the reply to the upgrade is not 101.
  EXPECT_EQ(refused.open(server_.port(), consumer_target), websocket::error::upgrade_declined);
  EXPECT_EQ(refused.upgrade_response.result_int(), 401u);

  // Zero turns the refusal off again.
  server_.refuse_upgrades(0);
  QueueClient accepted(io_);
  EXPECT_FALSE(accepted.open(server_.port(), consumer_target));
  // Two upgrades were tried and one is listed, so the refused one left no trace.
  EXPECT_EQ(server_.connections().size(), 1u);
  EXPECT_EQ(server_.open_connections(), 1u);
}

// The channel servers, met by the agent's own WebSocket client.
class FakeChannelServerTest : public testing::TestWithParam<ChannelScheme> {
 protected:
  using ConnectionPtr = parts::cc::queue_connection::QueueConnectionPtr;
  using Event = parts::cc::queue_connection::QueueEvent;

  tl::expected<ConnectionPtr, std::string> open(const std::string& channel,
                                                std::chrono::milliseconds limit = 20s) {
    // parse_uri returns a view into the string it is given, so the result is copied into an owning
    // url within the same statement.
    const boost::urls::url url = *boost::urls::parse_uri(server_.url(channel));
    return run_task(
        io_, parts::cc::queue_connection::open_queue_connection(test_transport(), url, limit));
  }
  std::optional<Event> next_event(const ConnectionPtr& connection) {
    return run_task(io_, connection->next_event(clock_, 20s));
  }

  net::io_context io_;
  parts::runtime::SystemClock clock_;
  FakeChannelServer server_{GetParam()};
};

TEST_P(FakeChannelServerTest, KeepsEachChannelsTextsAndAnswersPings) {
  auto first = open("program-log-channel-p1");
  ASSERT_TRUE(first.has_value()) << first.error();
  // The query is not part of the channel's name: the checks below look it up as plain
  // "program-log-channel-p2".
  auto second = open("program-log-channel-p2?token=t");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(run_task(io_, (*first)->send_text("one")));
  EXPECT_FALSE(run_task(io_, (*second)->send_text("two")));
  EXPECT_FALSE(run_task(io_, (*first)->send_text("three")));
  EXPECT_FALSE(run_task(io_, (*first)->ping()));
  const auto pong = next_event(*first);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->kind, Event::Kind::Pong);

  server_.send_text("program-log-channel-p2", "to p2");
  const auto text = next_event(*second);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->kind, Event::Kind::Text);
  EXPECT_EQ(text->text, "to p2");

  // Sending returns before the server has necessarily read the text, so both are awaited first.
  // "two" was sent in between on the other channel and must not appear in this list.
  ASSERT_TRUE(wait_until([&] { return server_.texts("program-log-channel-p1").size() == 2; }));
  EXPECT_THAT(server_.texts("program-log-channel-p1"), ElementsAre("one", "three"));
  const auto p1 = server_.record("program-log-channel-p1");
  EXPECT_EQ(p1.pings, 1u);
  EXPECT_EQ(p1.upgrades, 1u);
  EXPECT_EQ(p1.open_connections, 1u);
  EXPECT_THAT(server_.texts("program-log-channel-p2"), ElementsAre("two"));
}

TEST_P(FakeChannelServerTest, AQuietChannelRecordsNothingYetSendsAndSeesTheHangUp) {
  // Set by name before the channel has had a connection, so the policy holds from the start.
  server_.set_pings("quiet", ChannelPings::Ignore);
  auto connection = open("quiet");
  ASSERT_TRUE(connection.has_value()) << connection.error();
  EXPECT_FALSE(run_task(io_, (*connection)->send_text("lost")));
  EXPECT_FALSE(run_task(io_, (*connection)->ping()));
  server_.send_text("quiet", "still talking");
  // A pong would come first: the server sent its text after the agent's ping had arrived, or
  // the ping reaches a server that only drops bytes.
  const auto event = next_event(*connection);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, Event::Kind::Text);
  EXPECT_EQ(event->text, "still talking");

  (*connection)->close();
  // The hang-up comes after the text and the ping on the same connection. Once it has been noticed
  // both have gone by, so the zero counts below are final.
  EXPECT_TRUE(wait_until([&] { return server_.record("quiet").open_connections == 0; }));
  const auto quiet = server_.record("quiet");
  EXPECT_THAT(quiet.texts, IsEmpty());
  EXPECT_EQ(quiet.pings, 0u);
  EXPECT_EQ(quiet.upgrades, 1u);
}

TEST_P(FakeChannelServerTest, RefusesHangsAndDropsAsTold) {
  server_.set_upgrade("refused", ChannelUpgrade::Refuse);
  server_.set_upgrade("hanging", ChannelUpgrade::Hang);
  const auto refused = open("refused");
  ASSERT_FALSE(refused.has_value());
  // The server never answers this upgrade, so the attempt ends at its own limit; 200 ms replaces
  // the default 20 s to keep the test short.
  const auto hanging = open("hanging", 200ms);
  ASSERT_FALSE(hanging.has_value());
  // Only upgrades that were completed count, so neither the refused nor the hanging attempt adds
  // one.
  EXPECT_EQ(server_.record("refused").upgrades + server_.record("hanging").upgrades, 0u);

  auto dropped = open("dropped");
  ASSERT_TRUE(dropped.has_value()) << dropped.error();
  server_.drop_connections("dropped");
  // An event without a value is how the client reports that its connection has gone.
  EXPECT_FALSE(next_event(*dropped).has_value());
  EXPECT_TRUE(wait_until([&] { return server_.record("dropped").open_connections == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Schemes, FakeChannelServerTest,
                         testing::Values(ChannelScheme::Ws, ChannelScheme::Wss),
                         [](const testing::TestParamInfo<ChannelScheme>& row) {
                           return row.param == ChannelScheme::Ws ? "Ws" : "Wss";
                         });

// The link races reads against the clock: a sleep that loses such a race must end at once, or
// the race never finishes while time stands still.
TEST(ManualClockTest, ASleepThatLosesARaceEndsWithoutTheClockMoving) {
  net::io_context io;
  ManualClock clock;
  // The epoch is long past, so this timer is ready as soon as it is awaited and wins the race.
  net::steady_timer done_at_once(io, net::steady_timer::time_point{});
  const auto race = [&]() -> net::awaitable<std::size_t> {
    // The || operator cancels the loser and waits for it to finish before it returns, so a sleep
    // that ignored cancellation would block here. Index 0 is the timer.
    const auto winner =
        co_await (done_at_once.async_wait(net::use_awaitable) || clock.sleep_for(1h));
    co_return winner.index();
  };
  EXPECT_EQ(run_task(io, race()), 0u);
  // The cancelled sleep must also have taken itself off the clock's list.
  EXPECT_EQ(clock.sleepers(), 0u);
}

// Tests advance the clock from their own thread while the agent's tasks sleep on io threads.
TEST(ManualClockTest, AdvanceFromAnotherThreadWakesExactlyTheSleepersThatCameDue) {
  net::io_context io;
  // Keeps run() from returning while the coroutines wait on the manual clock and the io_context
  // may have nothing else to do.
  auto work = net::make_work_guard(io);
  ManualClock clock;
  using Clock = parts::runtime::Clock;
  std::atomic<int> woke_early{0};
  std::atomic<int> woke_late{0};
  constexpr int kEach = 50;
  const auto sleeper = [&](Clock::Duration pause, std::atomic<int>& woke) {
    // co_spawn keeps this function object alive as long as its coroutine, so the captures stay
    // valid. The pause is copied because the parameter ends with the outer call.
    return [&clock, &woke, pause]() -> net::awaitable<void> {
      co_await clock.sleep_for(pause);
      ++woke;
    };
  };
  for (int i = 0; i < kEach; ++i) {
    net::co_spawn(io, sleeper(1s, woke_early), net::detached);
    net::co_spawn(io, sleeper(2s, woke_late), net::detached);
  }
  std::thread io_thread([&] { io.run(); });
  // All 100 must be asleep before the clock moves; one that started later would count its pause
  // from the advanced time.
  ASSERT_TRUE(wait_until([&] { return clock.sleepers() == 2 * kEach; }));
  // 1.5 s is past the 1 s sleeps and short of the 2 s ones, so exactly 50 come due.
  clock.advance(1500ms);
  EXPECT_TRUE(wait_until([&] { return woke_early.load() == kEach; }));
  EXPECT_EQ(woke_late.load(), 0);
  EXPECT_EQ(clock.sleepers(), static_cast<std::size_t>(kEach));
  // Brings the total to exactly 2 s, so a sleep has to wake when the clock reaches its due time,
  // not only once it is past it.
  clock.advance(500ms);
  EXPECT_TRUE(wait_until([&] { return woke_late.load() == kEach; }));
  // Without the guard run() can return once its work is done. The join must come before the
  // io_context, the clock and the counters go out of scope.
  work.reset();
  io_thread.join();
}

}  // namespace
}  // namespace vendari::fakes
