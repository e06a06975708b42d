/*
 * Tests a fake queue server with a plain Beast WebSocket client over TLS, so that frames,
 * fragments and pings can be sent one by one. Each client call runs a coroutine on the test's
 * io_context and returns its error as a value. The server works alongside, so its counters are
 * polled. Pongs are gathered only while the client reads, so a test has to read a message before
 * it looks at them.
 */
#include "cloud/queue_server.hpp"

#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parts/network/transport/any_stream.hpp"
#include "testkit/fake_queue_server.hpp"
#include "testkit/run_task.hpp"
#include "testkit/run_until.hpp"
#include "testkit/test_pki.hpp"
#include "testkit/tls_client.hpp"

namespace vendari::cloud {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using parts::network::transport::AnyStream;
using parts::network::transport::TlsStream;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::Field;
using testing::IsEmpty;
using testkit::client_context;
using testkit::connect;
using testkit::FakeQueueServer;
using testkit::into;
using testkit::run_task;
using testkit::run_until;
using testkit::Trust;
using testkit::wait_until;

using WebSocket = websocket::stream<AnyStream>;

// A failed read is told by `error`, not by an exception.
struct Message {
  beast::error_code error;
  std::string data;
  bool is_text = false;
};

// A WebSocket client over TLS that trusts the test CA; each call runs to its end.
class QueueClient {
 public:
  explicit QueueClient(net::io_context& io) : io_(io), tls_(client_context(Trust::TestCaFile)) {}

  // Has to succeed before any other call: the stream that they all use is created here.
  beast::error_code open(std::uint16_t port, std::string target) {
    return run_task(io_, handshake(port, std::move(target)));
  }
  Message read() { return run_task(io_, read_message()); }
  // Leaves the read running; `done` gets its result.
  void start_read(std::optional<Message>& done) {
    // This only starts the read, which moves on whenever a later call runs the io_context. Both
    // the client and `done` must outlive it. The exception is ignored because read_message reports
    // failures in the message itself.
    net::co_spawn(io_, read_message(),
                  [&done](std::exception_ptr, Message message) { done = std::move(message); });
  }
  // With `fin` false the message stays open, and the next write continues it.
  beast::error_code write(std::string text, bool fin = true) {
    return run_task(io_, write_fragment(std::move(text), fin));
  }
  beast::error_code ping(std::string payload) {
    return run_task(io_, send_ping(std::move(payload)));
  }
  beast::error_code close() { return run_task(io_, send_close()); }

  websocket::response_type upgrade_response;
  std::vector<std::string> pongs;  // payloads, in order of arrival

 private:
  net::awaitable<beast::error_code> handshake(std::uint16_t port, std::string target) {
    TlsStream stream(io_, tls_);
    beast::error_code ec = co_await connect(stream, port, "127.0.0.1");
    if (ec) co_return ec;
    ws_.emplace(AnyStream(std::move(stream)));
    // Beast calls this from within a read, so without one running no pong is seen. It captures
    // `this`, so the client must stay where it is while the stream lives.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload.data(), payload.size());
    });
    // Runs while Beast builds the upgrade request, the one place where a header can still be added
    // to it.
    ws_->set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(http::field::authorization, "Bearer t0");
    }));
    // The response is filled in even when the server declines, which is how a test learns the
    // status of a refusal.
    co_await ws_->async_handshake(upgrade_response, "127.0.0.1", target, into(ec));
    co_return ec;
  }
  net::awaitable<Message> read_message() {
    Message message;
    beast::flat_buffer buffer;
    // Collects a whole message, however many frames it came in.
    co_await ws_->async_read(buffer, into(message.error));
    message.data = beast::buffers_to_string(buffer.data());
    message.is_text = ws_->got_text();
    co_return message;
  }
  net::awaitable<beast::error_code> write_fragment(std::string text, bool fin) {
    beast::error_code ec;
    ws_->text(true);
    // Unlike async_write, this can leave the message unfinished, which the fragment test needs.
    co_await ws_->async_write_some(fin, net::buffer(text), into(ec));
    co_return ec;
  }
  net::awaitable<beast::error_code> send_ping(std::string payload) {
    beast::error_code ec;
    // A ping's payload holds at most 125 bytes, and as a C string it ends at the first zero byte.
    co_await ws_->async_ping(websocket::ping_data(payload.c_str()), into(ec));
    co_return ec;
  }
  net::awaitable<beast::error_code> send_close() {
    beast::error_code ec;
    // Completes without an error only once the server has answered with a close frame of its own.
    co_await ws_->async_close(websocket::close_code::normal, into(ec));
    co_return ec;
  }

  net::io_context& io_;
  ssl::context tls_;
  std::optional<WebSocket> ws_;  // once connected
};

// Kept with its query, since the server's record is compared with the whole target.
const std::string consumer_target =
    "/ws/v2/consumer/persistent/public/default/device-d1/device-d1?receiverQueueSize=10";

// Sizes on each side of the 7-, 16- and 64-bit length encodings, in bytes that all differ, so
// that a slip in masking or length shows.
std::vector<std::string> payloads_of_every_length() {
  std::vector<std::string> payloads;
  // 125 is the last size that fits the 7-bit length, 126 and 65535 are the ends of the 16-bit
  // range, and 65536 is the first to need 64 bits. 0 covers the empty message.
  for (const std::size_t size : {0u, 125u, 126u, 300u, 65535u, 65536u, 70000u}) {
    std::string payload(size, '\0');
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
  // Nobody is connected yet, so the server has to keep this frame for the first consumer.
  server_.push_text("held");
  QueueClient client(io_);
  ASSERT_FALSE(client.open(server_.port(), consumer_target));
  for (const auto& payload : payloads) server_.push_text(payload);
  // The length is given because the first byte is zero: without it the string would be empty.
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
  // The client sent the name as "Authorization"; the record is looked up in lower case.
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
  ASSERT_FALSE(client.ping("between"));
  ASSERT_FALSE(client.write("mented"));

  std::vector<std::string> expected = payloads;
  // The two fragments must arrive as one text, without the ping's payload in between.
  expected.push_back("fragmented");
  ASSERT_TRUE(wait_until([&] { return server_.received_texts().size() == expected.size(); }));
  EXPECT_EQ(server_.received_texts(), expected);
  // No wait is needed: the ping was sent before the last fragment, which has arrived by now.
  EXPECT_EQ(server_.pings_received(), 1u);

  const beast::error_code closed = client.close();
  EXPECT_FALSE(closed) << closed.message();
  EXPECT_TRUE(wait_until([&] { return server_.open_connections() == 0; }));
}

struct PongCase {
  std::string name;
  PongPolicy policy;
  std::vector<std::string> answered;  // payloads of the pings "1" to "4" that get a pong
};

// GoogleTest finds this by argument type, so it must stay in PongCase's namespace; failures then
// show the name instead of raw bytes.
void PrintTo(const PongCase& row, std::ostream* out) {
  *out << row.name;
}

class FakeQueueServerPongs : public testing::TestWithParam<PongCase> {};

TEST_P(FakeQueueServerPongs, AnswersPingsAsThePolicySays) {
  net::io_context io;
  FakeQueueServer server;
  server.set_pong_policy(GetParam().policy);
  QueueClient client(io);
  ASSERT_FALSE(client.open(server.port(), consumer_target));
  for (std::size_t ping = 1; ping <= 4; ++ping) {
    ASSERT_FALSE(client.ping(std::to_string(ping)));
    // Pings are counted whether or not they are answered. Waiting for each one keeps the next from
    // being sent before the server has dealt with it.
    ASSERT_TRUE(wait_until([&] { return server.pings_received() == ping; }));
  }
  // Pushed after the last ping was handled, so any pong is on the wire before it.
  server.push_text("after the pings");
  // This read also gathers the pongs that came before the text; the check below depends on it.
  EXPECT_EQ(client.read().data, "after the pings");
  EXPECT_THAT(client.pongs, ElementsAreArray(GetParam().answered));
}

// EveryOther begins by skipping: "1" gets nothing, "2" a pong, and so on.
INSTANTIATE_TEST_SUITE_P(
    Policies, FakeQueueServerPongs,
    testing::Values(PongCase{"Always", PongPolicy::Always, {"1", "2", "3", "4"}},
                    PongCase{"Never", PongPolicy::Never, {}},
                    PongCase{"EveryOther", PongPolicy::EveryOther, {"2", "4"}}),
    [](const testing::TestParamInfo<PongCase>& row) { return row.param.name; });

TEST_F(FakeQueueServerTest, ASilentConnectionGetsNothingAndItsFramesWaitForTheNext) {
  QueueClient silenced(io_);
  ASSERT_FALSE(silenced.open(server_.port(), consumer_target));
  // Silences the connection that is open now; one opened later is served as usual.
  server_.go_silent();
  ASSERT_FALSE(silenced.write("an acknowledgement nobody reads"));
  ASSERT_FALSE(silenced.ping("unanswered"));
  ASSERT_TRUE(wait_until([&] { return server_.pings_received() == 1; }));
  // The text was sent before the ping, so once the ping is counted the text has already been
  // passed over and can't turn up later.
  EXPECT_THAT(server_.received_texts(), IsEmpty());

  std::optional<Message> silenced_read;
  // Keeps a read waiting on the silenced connection, so that a frame or pong sent there by mistake
  // would show.
  silenced.start_read(silenced_read);
  server_.push_text("held");
  QueueClient next(io_);
  ASSERT_FALSE(next.open(server_.port(), consumer_target));
  EXPECT_EQ(next.read().data, "held");
  // Going silent doesn't hang up: the silenced connection still counts as open beside the new one.
  EXPECT_EQ(server_.open_connections(), 2u);

  server_.drop_connections();
  // The pending read can finish only while the io_context runs, so run_until is used here and not
  // wait_until.
  ASSERT_TRUE(run_until(io_, [&] { return silenced_read.has_value(); }));
  EXPECT_TRUE(silenced_read->error) << "got " << silenced_read->data;
  EXPECT_THAT(silenced.pongs, IsEmpty());
  EXPECT_TRUE(next.read().error);
  EXPECT_TRUE(wait_until([&] { return server_.open_connections() == 0; }));
}

TEST_F(FakeQueueServerTest, RefusedUpgradesGetTheStatusAndLeaveNoRecord) {
  server_.refuse_upgrades(401);
  QueueClient refused(io_);
  EXPECT_EQ(refused.open(server_.port(), consumer_target), websocket::error::upgrade_declined);
  EXPECT_EQ(refused.upgrade_response.result_int(), 401u);

  // 0 isn't a status but switches the refusals off again.
  server_.refuse_upgrades(0);
  QueueClient accepted(io_);
  EXPECT_FALSE(accepted.open(server_.port(), consumer_target));
  // Two upgrades were attempted, but only the accepted one is recorded.
  EXPECT_EQ(server_.connections().size(), 1u);
  EXPECT_EQ(server_.open_connections(), 1u);
}

}  // namespace
}  // namespace vendari::cloud
