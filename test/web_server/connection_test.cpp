/*
 * Drives the server side of a web connection over loopback sockets, in HTTP/1.1 and HTTP/2, and
 * checks when it answers, refuses or closes. The fixture's listener hands each accepted socket to
 * serve() with a handler that echoes the target, counts its calls and can be held at a gate. Tests
 * call listen() first, then talk through a raw or an HTTP/2 client, and read the count to see
 * whether a request got as far as the handler. Tests of the idle limit over longer times pass in a
 * ManualClock and move it by hand.
 */
#include "web_server/connection.hpp"

#include <atomic>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "cloud/server_support.hpp"
#include "testkit/manual_clock.hpp"
#include "testkit/run_until.hpp"
#include "testkit/web_client.hpp"
#include "web_server/http2.hpp"

namespace vendari::web_server::connection {
namespace {

using namespace std::chrono_literals;
using message::Limits;
using message::Request;
using message::Response;
using testing::HasSubstr;
using testing::Not;

// Serves connections with a handler that answers with the request's target, except that
// "/wait" is answered only once the test opens the gate.
class ConnectionTest : public testing::Test {
 protected:
  // Timed by the system's clock unless `clock` is given.
  void listen(Limits limits, parts::runtime::Clock* clock = nullptr) {
    // The limits and the clock are set before the listener exists, because its callback reads both
    // members for each connection it accepts.
    limits_ = limits;
    if (clock != nullptr) clock_ = clock;
    listener_.emplace(0, [this](net::ip::tcp::socket socket) {
      return serve(std::move(socket), handler(), limits_, *clock_, nullptr, load_);
    });
  }

  // The returned handler uses the fixture through this, so the fixture must outlive each
  // connection. The count goes up before any waiting, so a request held at the gate is already
  // counted.
  message::Handler handler() {
    return [this](Request request) -> net::awaitable<Response> {
      ++handled_;
      if (request.target == "/wait") {
        net::steady_timer poll(co_await net::this_coro::executor);
        // Polling with a timer gives the thread back between looks at the gate, so other requests
        // go on being served while this one waits. The gate may open up to about a millisecond
        // before the handler notices.
        while (!gate_open_) {
          poll.expires_after(1ms);
          co_await poll.async_wait(net::as_tuple(net::use_awaitable));
        }
      } else if (request.target == "/pause") {
        net::steady_timer pause(co_await net::this_coro::executor, 200ms);
        co_await pause.async_wait(net::as_tuple(net::use_awaitable));
      }
      co_return Response{.status = 200, .content_type = "text/plain", .body = request.target};
    };
  }

  void open_gate() { gate_open_ = true; }

  std::uint16_t port() const { return listener_->port(); }

  Limits limits_;
  parts::runtime::SystemClock system_clock_;
  parts::runtime::Clock* clock_ = &system_clock_;
  // One load for all connections of the listener: the cap on requests in progress spans
  // connections, and with a load of its own each connection would be counted separately.
  std::shared_ptr<message::ServerLoad> load_ = std::make_shared<message::ServerLoad>();
  // Atomic, since tests poll the count and open the gate while handlers are running.
  std::atomic<int> handled_{0};
  std::atomic<bool> gate_open_{false};
  // Last: it goes first, with the coroutines that use the members above.
  std::optional<cloud::server_support::LoopbackListener> listener_;
};

struct EndCase {
  std::string name;
  std::string sent;
  std::chrono::milliseconds idle_limit;
};

class ConnectionEnds : public ConnectionTest, public testing::WithParamInterface<EndCase> {};

// Each row must end in a closed connection, no HTTP/1.1 status line and no call of the handler.
// Other bytes may arrive before the close, so the received text is not required to be empty.
TEST_P(ConnectionEnds, WithoutAnAnswer) {
  listen({.idle_limit = GetParam().idle_limit, .max_header_bytes = 1024, .max_body_bytes = 512});
  testkit::RawConnection client(port());
  client.send(GetParam().sent);

  const auto received = client.read_until_closed(5s);

  ASSERT_TRUE(received.has_value()) << "the connection is still open";
  EXPECT_THAT(*received, Not(HasSubstr("HTTP/1.1")));
  EXPECT_EQ(handled_, 0);
}

// The rows are sized against the 1024 header bytes and 512 body bytes set in the test. The chunk
// size "400" is hexadecimal, so that body has 1024 bytes. Rows about sizes or malformed input have
// a 60 s idle limit, far beyond the 5 s the client waits, so an idle timeout cannot make them
// pass; the idle rows use 50 ms.
INSTANTIATE_TEST_SUITE_P(
    Limits, ConnectionEnds,
    testing::Values(
        EndCase{"HeadOverTheLimit",
                "GET / HTTP/1.1\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 60s},
        EndCase{"BodyOverTheLimit",
                "POST / HTTP/1.1\r\nContent-Length: 600\r\n\r\n" + std::string(600, 'b'), 60s},
        EndCase{"ChunkedBodyOverTheLimit",
                "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
                    std::string(1024, 'c') + "\r\n0\r\n\r\n",
                60s},
        EndCase{"NothingSentWithinTheIdleLimit", "", 50ms},
        EndCase{"HeadNotFinishedWithinTheIdleLimit", "GET / HTTP/1.1\r\nHost: a\r\n", 50ms},
        EndCase{"PrefaceNotFinishedWithinTheIdleLimit", "PRI * HTTP/2.0\r\n", 50ms},
        EndCase{"NotHttp", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 60s},
        EndCase{"Http2GarbageAfterThePreface",
                std::string(http2::kPreface) + std::string(40, '\xff'), 60s}),
    [](const testing::TestParamInfo<EndCase>& param_info) { return param_info.param.name; });

// All three requests go out in one write, so the second and third are already waiting while the
// first is handled. The last one asks for the close that ends the read.
TEST_F(ConnectionTest, KeptAliveRequestsAreAnsweredInTurn) {
  listen({});
  testkit::RawConnection client(port());
  client.send(
      "GET /one HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /two?x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
      "GET /three HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");

  const auto received = client.read_until_closed();

  ASSERT_TRUE(received.has_value());
  const auto one = received->find("\r\n\r\n/one");
  const auto two = received->find("\r\n\r\n/two?x");
  const auto three = received->find("\r\n\r\n/three");
  // A missing answer gives npos, the largest value, so these two comparisons also fail when the
  // first or second is absent. A missing third would satisfy them, hence the check after them.
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  EXPECT_NE(three, std::string::npos);
  EXPECT_THAT(*received, HasSubstr("Content-Type: text/plain\r\n"));
}

// A HEAD answer is the GET answer without its body: with a body, a kept-alive HTTP/1.1 client
// would read those bytes as the start of the next answer.
TEST_F(ConnectionTest, HeadIsAnsweredWithoutABody) {
  listen({});
  testkit::RawConnection client(port());
  client.send(
      "HEAD /first HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /second HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  const auto received = client.read_until_closed();
  ASSERT_TRUE(received.has_value());
  EXPECT_THAT(*received, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  const auto first_end = received->find("\r\n\r\n");
  ASSERT_NE(first_end, std::string::npos);
  // The length is that of the body a GET would have had: "/first" has 6 bytes. The next answer
  // must begin directly after the four bytes of the blank line.
  EXPECT_THAT(received->substr(0, first_end), HasSubstr("Content-Length: 6"));
  EXPECT_THAT(received->substr(first_end + 4), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(*received, testing::EndsWith("\r\n\r\n/second"));
  EXPECT_THAT(*received, Not(HasSubstr("/first")));

  testkit::Http2Connection http2(port());
  const auto head = http2.submit("HEAD", "/third");
  const auto get = http2.submit("GET", "/fourth");
  ASSERT_TRUE(http2.exchange({head, get}));
  EXPECT_EQ(http2.stream(head).reply.status, 200u);
  EXPECT_EQ(http2.stream(head).reply.body, "");
  EXPECT_EQ(http2.stream(get).reply.body, "/fourth");
}

TEST_F(ConnectionTest, ARequestBeingHandledOutlastsTheIdleLimit) {
  // The "/pause" handler takes 200 ms, ten times this limit, so a limit that ran on during
  // handling would cut the answer off.
  listen({.idle_limit = 20ms});
  for (const auto version : {testkit::HttpVersion::Http1, testkit::HttpVersion::Http2}) {
    SCOPED_TRACE(testkit::to_string(version));
    EXPECT_EQ(testkit::web_request(port(), version, "GET", "/pause").body, "/pause");
  }
}

// Only requests count against the idle limit: a client that keeps a connection busy with
// traffic that asks for nothing (PINGs, the bytes of a request it never finishes) must not hold
// it for ever. The second piece comes 20 s after the first, within the 30 s limit, and 20 s
// later the limit has passed since the opening.
struct TrickleCase {
  std::string name;
  std::vector<std::string> pieces;
};
void PrintTo(const TrickleCase& row, std::ostream* out) {
  *out << row.name;
}

class IdleWithoutRequests : public ConnectionTest,
                            public testing::WithParamInterface<TrickleCase> {};

// The clock stands at 20 s after the first piece and at 40 s after the second. If any of this
// traffic restarted the limit, the connection would still be open at 40 s.
TEST_P(IdleWithoutRequests, ClosesTheConnectionAfterTheLimit) {
  testkit::ManualClock clock;
  listen({.idle_limit = 30s}, &clock);
  testkit::RawConnection client(port());
  // The idle limit is timed from the opening once the connection's watch has begun.
  ASSERT_TRUE(testkit::wait_until([&] { return clock.sleepers() == 1; }));
  for (const auto& piece : GetParam().pieces) {
    client.send(piece);
    clock.advance(20s);
    ASSERT_TRUE(clock.wait_for_woken());
  }

  EXPECT_TRUE(client.read_until_closed().has_value()) << "the connection is still open";
  EXPECT_EQ(handled_, 0);
}

// Builds a raw HTTP/2 frame: a 24-bit length with the high byte first, the type, the flags and a
// four-byte stream number, then the payload. Stream 0 is the connection itself, where SETTINGS and
// PING belong. An 8-byte payload gives the length bytes 0, 0, 8.
std::string frame(std::uint8_t type, std::uint8_t flags, std::string_view payload) {
  const auto length = payload.size();
  std::string bytes{static_cast<char>(length >> 16),
                    static_cast<char>(length >> 8),
                    static_cast<char>(length),
                    static_cast<char>(type),
                    static_cast<char>(flags),
                    0,
                    0,
                    0,
                    0};
  return bytes.append(payload);
}

// The payload of a PING must be exactly 8 bytes; another length is a connection error, which would
// end the connection for the wrong reason.
const std::string kPing = frame(NGHTTP2_PING, 0, "pingpong");

INSTANTIATE_TEST_SUITE_P(
    Traffic, IdleWithoutRequests,
    testing::Values(
        TrickleCase{"Http2Pings",
                    {std::string(http2::kPreface) + frame(NGHTTP2_SETTINGS, 0, "") + kPing, kPing}},
        TrickleCase{"Http2PrefaceByteByByte", {"P", "R"}},
        TrickleCase{"Http1HeadLineByLine", {"GET / HTTP/1.1\r\n", "Host: a\r\n"}}),
    [](const testing::TestParamInfo<TrickleCase>& param_info) { return param_info.param.name; });

// The PINGs are answered while the connection lasts, and requests, unlike PINGs, start the idle
// limit anew.
TEST_F(ConnectionTest, RequestsKeepAnHttp2ConnectionThatPingsAlone) {
  testkit::ManualClock clock;
  listen({.idle_limit = 30s}, &clock);
  testkit::Http2Connection client(port());
  // The requests are made at 0, 20 and 40 s, and the loop leaves the clock at 60 s. Timed from the
  // opening alone, the connection would have ended at 30 s, before the third request.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto request = client.submit("GET", "/quick");
    ASSERT_TRUE(client.exchange({request}));
    EXPECT_EQ(client.stream(request).reply.body, "/quick");
    clock.advance(20s);
    ASSERT_TRUE(clock.wait_for_woken());
  }

  ASSERT_TRUE(client.ping()) << "40 s after the last request but one, 20 s after the last";
  clock.advance(5s);
  ASSERT_TRUE(clock.wait_for_woken());
  // This PING comes at 65 s, 25 s after the last request. It is answered but does not move the
  // end, which stays at 70 s.
  ASSERT_TRUE(client.ping());
  clock.advance(5s);  // 30 s after the last request
  ASSERT_TRUE(clock.wait_for_woken());
  EXPECT_FALSE(client.ping());
  EXPECT_TRUE(client.server_closed());
}

TEST_F(ConnectionTest, Http2RequestsOnOneConnectionAreHandledSideBySide) {
  listen({});
  testkit::Http2Connection client(port());
  const auto waiting = client.submit("GET", "/wait");
  const auto quick = client.submit("GET", "/quick");

  // The second request finishes while the first is still held at the gate, which a connection
  // handling its streams in turn could not do.
  ASSERT_TRUE(client.exchange({quick}));
  EXPECT_EQ(client.stream(quick).reply.body, "/quick");
  EXPECT_FALSE(client.stream(waiting).closed);

  open_gate();
  ASSERT_TRUE(client.exchange({waiting}));
  EXPECT_EQ(client.stream(waiting).reply.status, 200u);
  EXPECT_EQ(client.stream(waiting).reply.body, "/wait");
}

// A client that resets its streams at once must not start more handlers than the stream limit
// allows: the handlers of reset streams still count until they end.
TEST_F(ConnectionTest, Http2StreamsBeyondTheLimitAreRefusedResetOnesIncluded) {
  listen({.max_streams = 2});
  testkit::Http2Connection client(port());
  const auto first = client.submit("GET", "/wait");
  const auto second = client.submit("GET", "/wait");
  const auto third = client.submit("GET", "/wait");
  ASSERT_TRUE(client.exchange({third}));
  EXPECT_EQ(client.stream(third).error_code, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));

  client.reset(first);
  client.reset(second);
  // The reset streams are gone for the client, but both handlers are still polling the closed gate
  // and hold the two places. The new streams are therefore refused, and the count below stays at
  // 2.
  const auto fourth = client.submit("GET", "/quick");
  const auto fifth = client.submit("GET", "/quick");
  ASSERT_TRUE(client.exchange({first, second, fourth, fifth}));
  EXPECT_EQ(client.stream(fourth).error_code, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_EQ(client.stream(fifth).error_code, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_EQ(handled_, 2);

  open_gate();
  // The places come free only when the handlers have noticed the gate, so a request may still be
  // refused at first; each attempt uses a new stream.
  ASSERT_TRUE(testkit::wait_until([&] {
    const auto again = client.submit("GET", "/quick");
    return client.exchange({again}) && client.stream(again).reply.body == "/quick";
  }));
}

// The server-wide cap on requests in progress refuses HTTP/2 streams of any connection once
// the others hold it, and takes them again once they are answered.
TEST_F(ConnectionTest, Http2StreamsBeyondTheServersRequestCapAreRefused) {
  // The stream limit of 32 is far above what either connection opens, so a refusal here can only
  // come from the cap of 3 shared by both.
  listen({.max_streams = 32, .max_requests_in_progress = 3});
  testkit::Http2Connection first(port());
  const std::vector<std::int32_t> held{first.submit("GET", "/wait"), first.submit("GET", "/wait")};
  first.send_pending();
  // Both requests must hold their places before the second connection sends anything. Otherwise
  // "/quick" could find a free place and be answered instead of refused.
  ASSERT_TRUE(testkit::wait_until([&] { return handled_ == 2; }));

  testkit::Http2Connection second(port());
  const auto taken = second.submit("GET", "/wait");
  const auto refused = second.submit("GET", "/quick");
  ASSERT_TRUE(second.exchange({refused}));
  EXPECT_EQ(second.stream(refused).error_code, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_TRUE(testkit::wait_until([&] { return handled_ == 3; }));

  open_gate();
  ASSERT_TRUE(first.exchange(held));
  ASSERT_TRUE(second.exchange({taken}));
  EXPECT_EQ(second.stream(taken).reply.body, "/wait");
  const auto again = second.submit("GET", "/quick");
  ASSERT_TRUE(second.exchange({again}));
  EXPECT_EQ(second.stream(again).reply.body, "/quick");
}

// Headers over the limit cost the client its whole connection, not just the stream: the exchange
// fails and the server closes.
TEST_F(ConnectionTest, Http2HeadersOverTheLimitEndTheConnection) {
  listen({.max_header_bytes = 1024});
  testkit::Http2Connection client(port());
  const auto big = client.submit("GET", "/big", {{"x-big", std::string(4000, 'a')}});

  EXPECT_FALSE(client.exchange({big}));
  EXPECT_TRUE(client.server_closed());
  EXPECT_EQ(handled_, 0);
}

TEST_F(ConnectionTest, Http2BodyOverTheLimitEndsTheConnection) {
  listen({.max_body_bytes = 100});
  testkit::Http2Connection client(port());
  const auto posted = client.submit_with_body("/post", std::string(1000, 'p'));

  EXPECT_FALSE(client.exchange({posted}));
  EXPECT_TRUE(client.server_closed());
  EXPECT_EQ(handled_, 0);
}

}  // namespace
}  // namespace vendari::web_server::connection
