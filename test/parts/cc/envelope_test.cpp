/*
 * Checks the path of a queue frame from raw text to handler and acknowledgement, including
 * requests that are nested too deeply, name a key twice or make their handler throw. A test passes
 * a frame to process(), which runs it to completion, and then reads three records kept by the
 * fixture: calls_ from the handlers, sent from the sink and the captured log. The table covers one
 * frame per fixture, whereas the tests after it also send two frames in a row to show that the
 * state carries over or that a failure does not stop the next message.
 */
#include "parts/cc/envelope.hpp"

#include <functional>
#include <iostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/log_capture.hpp"
#include "testkit/queue_frames.hpp"
#include "testkit/run_task.hpp"

namespace vendari::parts::cc::envelope {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using json = nlohmann::json;
using testkit::frame;
using testkit::nested;

// Stands in for the queue connection: records what the agent sends, or fails to send.
class RecordingSink final : public queue_connection::MessageSink {
 public:
  // Returns the error text on failure and nullopt on success. A failed send leaves no entry in
  // sent, so tests can read that vector as the list of delivered acknowledgements.
  net::awaitable<std::optional<std::string>> send_text(std::string text) override {
    if (failure) co_return failure;
    sent.push_back(std::move(text));
    co_return std::nullopt;
  }
  std::vector<std::string> sent;
  std::optional<std::string> failure;
};

class DispatchTest : public testing::Test {
 protected:
  // Registers the same recording handler for six types. A test may replace an entry before calling
  // process(), as the throwing handlers do.
  DispatchTest() {
    for (const std::string type :
         {"deploy:advise", "request:stop-program", "request:start-program",
          "request:remove-program", "request:program-overview", "wireguard:let-latest-config"}) {
      // Each closure keeps its own copy of type, since the loop variable is gone by the time a
      // message arrives. It also keeps this, so the handlers are usable only while the fixture
      // exists.
      handlers_[type] = [this, type](json data) -> net::awaitable<void> {
        // The acknowledgement must not have gone out yet.
        calls_.push_back({type, std::move(data), sink_.sent.size()});
        co_return;
      };
    }
  }

  // Uses the fixture's own io_ for each call, so several frames can be processed one after another
  // against the same sink and log.
  void process(std::string text) {
    testkit::run_task(io_, pre_prepare_message_proc(std::move(text), sink_, handlers_));
  }

  struct Call {
    std::string type;
    json data;
    // Taken inside the handler, before its own message can be acknowledged; a test that expects 0
    // here fails if the order is reversed.
    std::size_t acks_sent_before;
  };
  net::io_context io_;
  RecordingSink sink_;
  dispatch::RequestHandlers handlers_;
  std::vector<Call> calls_;
  testkit::LogCapture log_;
};

struct EnvelopeCase {
  std::string name;
  std::string frame;
  // Holds the type whose handler must run once, or nullopt when the frame must not reach a
  // handler.
  std::optional<std::string> handled_type;
  // Separate from handled_type because the two do not go together: a removal is handled without an
  // acknowledgement, and an unsupported type is acknowledged without a handler.
  bool acknowledged;
  std::string log_line;  // part of the one line logged, or empty when nothing is logged
};
// Keeps failure messages short: without it GoogleTest would print the row as raw bytes.
void PrintTo(const EnvelopeCase& row, std::ostream* out) {
  *out << row.name;
}

class Envelopes : public DispatchTest, public testing::WithParamInterface<EnvelopeCase> {};

// Each row runs in a new fixture, so the call, acknowledgement and log counts belong to its single
// frame.
TEST_P(Envelopes, HandlesAndAcknowledgesExactlyAsTheTypeSays) {
  process(GetParam().frame);
  if (GetParam().handled_type) {
    // Has to be an ASSERT, because the lines below index calls_[0].
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].type, *GetParam().handled_type);
    EXPECT_EQ(calls_[0].acks_sent_before, 0u);
  } else {
    EXPECT_TRUE(calls_.empty());
  }
  if (GetParam().acknowledged) {
    EXPECT_THAT(sink_.sent, ElementsAre(R"({"ack":true,"messageId":"m-1"})"));
  } else {
    EXPECT_TRUE(sink_.sent.empty());
  }
  std::vector<std::string> lines;
  for (const auto& line : log_.lines()) {
    // Whether the success line appears is left to its own test further down; here it would only
    // blur the count of other lines.
    if (line.find("Sent ACK for message") == std::string::npos) lines.push_back(line);
  }
  if (GetParam().log_line.empty()) {
    // Calling front() is fine here, as the message is built only when lines turned out not to be
    // empty.
    EXPECT_TRUE(lines.empty()) << lines.front();
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(GetParam().log_line));
  }
}

// Has a handler and no data, which makes it the plain request for tests that care only about the
// acknowledgement.
const std::string kOverview = R"({"type":"request:program-overview"})";

// The request object counts as a level: nested(63) as its data makes 64 and passes, nested(64)
// makes 65 and is refused. A repeated key is judged by where it stands. At the top of the request
// it makes the message malformed, with no handler and no acknowledgement; inside data the request
// is still handled and acknowledged. At the top of the frame, a repeated messageId counts as
// undecodable JSON. Frames with faulty base64 are written out, since frame() cannot produce them.
INSTANTIATE_TEST_SUITE_P(
    Table, Envelopes,
    testing::Values(
        EnvelopeCase{"Overview", frame("m-1", kOverview), "request:program-overview", true, ""},
        EnvelopeCase{"DeployWithoutData", frame("m-1", R"({"type":"deploy:advise"})"),
                     "deploy:advise", true, ""},
        EnvelopeCase{"Start",
                     frame("m-1", R"({"type":"request:start-program","data":{"programId":"p"}})"),
                     "request:start-program", true, ""},
        EnvelopeCase{"Stop", frame("m-1", R"({"type":"request:stop-program","data":{}})"),
                     "request:stop-program", true, ""},
        EnvelopeCase{"RemoveIsNeverAcknowledged",
                     frame("m-1", R"({"type":"request:remove-program","data":{"programId":"p"}})"),
                     "request:remove-program", false, ""},
        EnvelopeCase{"Wireguard", frame("m-1", R"({"type":"wireguard:let-latest-config"})"),
                     "wireguard:let-latest-config", true, ""},
        EnvelopeCase{"TypeInCapitalsIsUnsupportedButAcknowledged",
                     frame("m-1", R"({"type":"DEPLOY:ADVISE"})"), std::nullopt, true,
                     "ERROR: A message with an unsupported type arrived."},
        EnvelopeCase{"NumericType", frame("m-1", R"({"type":42})"), std::nullopt, false, ""},
        EnvelopeCase{"MissingType", frame("m-1", R"({"data":{}})"), std::nullopt, false, ""},
        EnvelopeCase{"PayloadIsAnArray", frame("m-1", R"([{"type":"deploy:advise"}])"),
                     std::nullopt, false, ""},
        EnvelopeCase{"PayloadNotJson", frame("m-1", "{type: deploy"), std::nullopt, false,
                     "ERROR: A malformed message arrived."},
        // The stack overflowed when such a value was copied for its handler.
        EnvelopeCase{"DataNestedThreeHundredThousandDeep",
                     frame("m-1", R"({"type":"deploy:advise","data":)" + nested(300'000) + "}"),
                     std::nullopt, false,
                     "ERROR: A malformed message arrived: JSON nested deeper than 64 levels."},
        EnvelopeCase{"DataNestedSixtyFiveDeep",
                     frame("m-1", R"({"type":"deploy:advise","data":)" + nested(64) + "}"),
                     std::nullopt, false,
                     "ERROR: A malformed message arrived: JSON nested deeper than 64 levels."},
        EnvelopeCase{"DataNestedSixtyFourDeep",
                     frame("m-1", R"({"type":"deploy:advise","data":)" + nested(63) + "}"),
                     "deploy:advise", true, ""},
        // A key given twice at the top cannot be read one way: neither handled nor
        // acknowledged, whichever type comes last.
        EnvelopeCase{"TypeGivenTwice",
                     frame("m-1", R"({"type":"request:remove-program","type":"deploy:advise"})"),
                     std::nullopt, false, "ERROR: A malformed message arrived."},
        EnvelopeCase{"RemovalTypeGivenTwice",
                     frame("m-1", R"({"type":"deploy:advise","type":"request:remove-program"})"),
                     std::nullopt, false, "ERROR: A malformed message arrived."},
        EnvelopeCase{"DataGivenTwice",
                     frame("m-1", R"({"type":"deploy:advise","data":{},"data":{}})"), std::nullopt,
                     false, "ERROR: A malformed message arrived."},
        EnvelopeCase{"DataNamingAKeyTwiceIsLeftOut",
                     frame("m-1", R"({"type":"deploy:advise","data":{"a":1,"a":2}})"),
                     "deploy:advise", true, ""},
        EnvelopeCase{"PayloadWithoutPadding", R"({"messageId":"m-1","payload":"e30"})",
                     std::nullopt, false, "INFO: Error: Message envelope base64 decode error: "},
        EnvelopeCase{"PayloadUrlSafe", R"({"messageId":"m-1","payload":"eyJ0eXBlIjoieCJ9-_=="})",
                     std::nullopt, false, "INFO: Error: Message envelope base64 decode error: "},
        EnvelopeCase{"PayloadWithNewline", R"({"messageId":"m-1","payload":"eyJ0eXBl\nIjoieCJ9"})",
                     std::nullopt, false, "INFO: Error: Message envelope base64 decode error: "},
        EnvelopeCase{"PayloadNotUtf8", frame("m-1", "{\"type\":\"\xff\"}"), std::nullopt, false,
                     "INFO: Error: Could not convert decoded bytes to utf8: "},
        EnvelopeCase{"FrameNotJson", "not json", std::nullopt, false,
                     "INFO: Unable to decode JSON"},
        EnvelopeCase{"FrameIsAnArray", "[]", std::nullopt, false, "INFO: Unable to decode JSON"},
        EnvelopeCase{"MessageIdMissing", R"({"payload":"e30="})", std::nullopt, false,
                     "INFO: Unable to decode JSON"},
        EnvelopeCase{"MessageIdNotAString", R"({"messageId":7,"payload":"e30="})", std::nullopt,
                     false, "INFO: Unable to decode JSON"},
        EnvelopeCase{"MessageIdTwice", R"({"messageId":"m-1","messageId":"m-2","payload":"e30="})",
                     std::nullopt, false, "INFO: Unable to decode JSON"}),
    [](const testing::TestParamInfo<EnvelopeCase>& row) { return row.param.name; });

TEST_F(DispatchTest, HandlerGetsDataOrNull) {
  // Two messages in one fixture: one with data, one without the key, which must arrive as a json
  // null and not be refused.
  process(frame("m-1", R"({"type":"request:start-program","data":{"programId":"p1"}})"));
  process(frame("m-2", R"({"type":"deploy:advise"})"));
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].data, json({{"programId", "p1"}}));
  EXPECT_TRUE(calls_[1].data.is_null());
  EXPECT_THAT(sink_.sent, ElementsAre(R"({"ack":true,"messageId":"m-1"})",
                                      R"({"ack":true,"messageId":"m-2"})"));
  // One, not two: m-1 was already acknowledged, m-2 was still being handled.
  EXPECT_EQ(calls_[1].acks_sent_before, 1u);
}

// The handler still runs, but gets neither "a" nor "b", so an ambiguous programId cannot choose a
// program to stop.
TEST_F(DispatchTest, DataThatNamesAKeyTwiceReachesTheHandlerAsNull) {
  process(
      frame("m-1", R"({"type":"request:stop-program","data":{"programId":"a","programId":"b"}})"));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(calls_[0].data.is_null());
}

struct ThrowCase {
  std::string name;
  // Called inside the handler; it is expected to throw.
  std::function<void()> fail;
  std::string line;  // the error line's end
};
void PrintTo(const ThrowCase& row, std::ostream* out) {
  *out << row.name;
}

class ThrowingHandlers : public DispatchTest, public testing::WithParamInterface<ThrowCase> {};

TEST_P(ThrowingHandlers, BecomeOneErrorLineAndTheMessageIsStillAcknowledged) {
  // Replaces the recording handler, so this request leaves no entry in calls_. The co_return makes
  // the lambda a coroutine, and its body starts only when awaited, so the exception surfaces at
  // the await and not at the call. GetParam() is static, which is why nothing needs to be
  // captured.
  handlers_["request:stop-program"] = [](json) -> net::awaitable<void> {
    GetParam().fail();
    co_return;
  };
  process(frame("m-1", R"({"type":"request:stop-program","data":{"programId":"p"}})"));
  // A second, ordinary message shows that the exception did not stop later processing.
  process(frame("m-2", kOverview));
  EXPECT_THAT(sink_.sent, ElementsAre(R"({"ack":true,"messageId":"m-1"})",
                                      R"({"ack":true,"messageId":"m-2"})"));
  // Only the overview request is recorded, as the replaced handler does not write to calls_.
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].type, "request:program-overview");
  // The order matters too: the error is logged before the acknowledgement of the same message, and
  // the second message adds just its own acknowledgement line.
  EXPECT_THAT(log_.lines(),
              ElementsAre(HasSubstr("ERROR: Handling a request:stop-program request failed: " +
                                    GetParam().line),
                          HasSubstr("Sent ACK"), HasSubstr("Sent ACK")));
}

// Covers a standard exception, one raised by the json library when a number is read as a string,
// and a thrown int. The int has no what() text and does not derive from std::exception, so it
// needs a catch-all and gets a fixed wording.
INSTANTIATE_TEST_SUITE_P(
    Table, ThrowingHandlers,
    testing::Values(ThrowCase{"StandardException", [] { throw std::runtime_error("engine gone"); },
                              "engine gone"},
                    ThrowCase{"JsonMisread", [] { (void)json(7).get<std::string>(); },
                              "[json.exception.type_error.302] type must be string, but is number"},
                    ThrowCase{"SomethingElse", [] { throw 42; }, "an unknown exception"}),
    [](const testing::TestParamInfo<ThrowCase>& row) { return row.param.name; });

TEST_F(DispatchTest, FailedAcknowledgementIsLoggedAfterHandling) {
  // Affects sending only; the handler runs as usual, which the call count below confirms.
  sink_.failure = "broken pipe";
  process(frame("m-1", kOverview));
  EXPECT_EQ(calls_.size(), 1u);
  // ElementsAre also rules out a success line next to the error.
  EXPECT_THAT(log_.lines(), ElementsAre(HasSubstr("ERROR: Failed to send ACK: broken pipe")));
}

TEST_F(DispatchTest, SuccessfulAcknowledgementIsLogged) {
  process(frame("m-1", kOverview));
  EXPECT_THAT(log_.lines(), ElementsAre(HasSubstr("INFO: Sent ACK for message")));
}

}  // namespace
}  // namespace vendari::parts::cc::envelope
