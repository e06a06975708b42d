/*
 * Checks how one queue frame is decoded, routed to a handler by its type and acknowledged, and how
 * subscription names and consumer URLs are built. The dispatch tests wrap a request with frame(),
 * push it through process() and then look at what the handlers left in calls_, what the sink kept
 * in sent and what was logged. Handlers note how many acknowledgements had gone out when they ran,
 * which lets a test show that handling comes first. The name and URL tests use no fixture and call
 * their functions directly.
 */
#include "parts/cc/cc_handler.hpp"

#include <cctype>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parts/encoding.hpp"
#include "support/log_capture.hpp"
#include "support/run_until.hpp"

namespace vendari::parts::cc::cc_handler {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using json = nlohmann::json;

// Stands in for the queue connection: records what the agent sends, or fails to send.
class RecordingSink final : public MessageSink {
 public:
  // A set failure is returned before anything is recorded, so sent holds successful sends alone;
  // nullopt means success.
  net::awaitable<std::optional<std::string>> send_text(std::string text) override {
    if (failure) co_return failure;
    sent.push_back(std::move(text));
    co_return std::nullopt;
  }
  std::vector<std::string> sent;
  std::optional<std::string> failure;
};

// Encodes the request as the payload, so a row can give plain request text, even broken JSON or
// invalid UTF-8, and still have a well-formed frame around it.
std::string frame(std::string_view id, std::string_view request) {
  return json{
      {"messageId", id}, {"payload", encoding::encode_base64(request)}, {"publishTime", "x"}}
      .dump();
}

class DispatchTest : public testing::Test {
 protected:
  DispatchTest() {
    for (const std::string type :
         {"deploy:advise", "request:stop-program", "request:start-program",
          "request:remove-program", "request:program-overview", "wireguard:let-latest-config"}) {
      // The type is captured by value because the loop variable ends with each pass. Captures live
      // in the closure, not in the coroutine frame, so the closure has to outlive a handler that
      // is still running.
      handlers_[type] = [this, type](json data) -> net::awaitable<void> {
        // The acknowledgement must not have gone out yet.
        calls_.push_back({type, std::move(data), sink_.sent.size()});
        co_return;
      };
    }
  }

  void process(std::string text) {
    bool done = false;
    net::co_spawn(
        io_,
        [&]() -> net::awaitable<void> {
          co_await pre_prepare_message_proc(std::move(text), sink_, handlers_);
          // Reached only when the call under test returns normally. An exception would be dropped
          // by detached and leave done false, which the assertion below then reports.
          done = true;
        },
        net::detached);
    ASSERT_TRUE(test_support::run_until(io_, [&] { return done; }));
  }

  struct Call {
    std::string type;
    json data;
    // Size of sink_.sent when the handler ran: 0 for a first message, 1 for a second one whose
    // predecessor was acknowledged.
    std::size_t acks_sent_before;
  };
  net::io_context io_;
  RecordingSink sink_;
  cc_global::RequestHandlers handlers_;
  std::vector<Call> calls_;
  test_support::LogCapture log_;
};

struct EnvelopeCase {
  std::string name;
  std::string frame;
  // With nullopt, no handler may run at all.
  std::optional<std::string> handled_type;
  bool acknowledged;
  std::string log_line;  // part of the one line logged, or empty when nothing is logged
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// bytes of the struct.
void PrintTo(const EnvelopeCase& row, std::ostream* out) {
  *out << row.name;
}

class Envelopes : public DispatchTest, public testing::WithParamInterface<EnvelopeCase> {};

TEST_P(Envelopes, HandlesAndAcknowledgesExactlyAsTheTypeSays) {
  process(GetParam().frame);
  if (GetParam().handled_type) {
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].type, *GetParam().handled_type);
    EXPECT_EQ(calls_[0].acks_sent_before, 0u);
  } else {
    EXPECT_TRUE(calls_.empty());
  }
  if (GetParam().acknowledged) {
    // Compares the exact text, so key order and the lack of spaces are part of the expectation.
    EXPECT_THAT(sink_.sent, ElementsAre(R"({"ack":true,"messageId":"m-1"})"));
  } else {
    EXPECT_TRUE(sink_.sent.empty());
  }
  // Success lines for acknowledgements are filtered out here, so that log_line describes only what
  // else was logged.
  std::vector<std::string> lines;
  for (const auto& line : log_.lines()) {
    if (line.find("Sent ACK for message") == std::string::npos) lines.push_back(line);
  }
  if (GetParam().log_line.empty()) {
    // The streamed front() is evaluated only when the expectation fails, and then lines is not
    // empty.
    EXPECT_TRUE(lines.empty()) << lines.front();
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(GetParam().log_line));
  }
}

const std::string kOverview = R"({"type":"request:program-overview"})";

// An unknown type is still acknowledged, while a missing or non-string type is dropped without a
// log line or acknowledgement. Rows with a bad payload encoding or messageId spell out the frame
// by hand, because frame() would encode correctly and a json object cannot hold a key twice. For
// example, "e30" has three characters where padded base64 needs a multiple of four. The \n in the
// newline row is a JSON escape, so the line break appears only once the frame is parsed. Row names
// become test names and must be unique.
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
  process(frame("m-1", R"({"type":"request:start-program","data":{"programId":"p1"}})"));
  process(frame("m-2", R"({"type":"deploy:advise"})"));
  ASSERT_EQ(calls_.size(), 2u);
  // A braced list of pairs that each start with a string becomes a json object, not an array.
  EXPECT_EQ(calls_[0].data, json({{"programId", "p1"}}));
  EXPECT_TRUE(calls_[1].data.is_null());
  EXPECT_THAT(sink_.sent, ElementsAre(R"({"ack":true,"messageId":"m-1"})",
                                      R"({"ack":true,"messageId":"m-2"})"));
  // The one acknowledgement counted here is that of m-1; m-2's own had not been sent yet.
  EXPECT_EQ(calls_[1].acks_sent_before, 1u);
}

TEST_F(DispatchTest, FailedAcknowledgementIsLoggedAfterHandling) {
  // Must be set before process(), since the sink reads it at the moment of sending.
  sink_.failure = "broken pipe";
  process(frame("m-1", kOverview));
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_THAT(log_.lines(), ElementsAre(HasSubstr("ERROR: Failed to send ACK: broken pipe")));
}

TEST_F(DispatchTest, SuccessfulAcknowledgementIsLogged) {
  process(frame("m-1", kOverview));
  EXPECT_THAT(log_.lines(), ElementsAre(HasSubstr("INFO: Sent ACK for message")));
}

TEST(SubscriptionNameTest, TenLettersOrDigitsFreshEachTime) {
  std::set<std::string> names;
  std::set<char> characters;
  // Large enough for the final counts to be dependable: 100,000 characters give each of 62 about
  // 1,600 draws if they are uniform, and a repeat among 10,000 names out of 62^10 is vanishingly
  // unlikely.
  for (int i = 0; i < 10000; ++i) {
    const auto name = get_subscription_name();
    ASSERT_EQ(name.size(), 10u);
    for (const char c : name) {
      // The cast matters because isalnum is undefined for negative char values.
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
      characters.insert(c);
    }
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 10000u);
  // 26 capitals, 26 small letters and 10 digits make 62.
  EXPECT_EQ(characters.size(), 62u) << "every letter and digit can be drawn";
}

TEST(ConsumerUrlTest, AppendsTheThreeParametersFormEncodedInOrder) {
  // The token mixes characters that form encoding treats differently: a space becomes + and a real
  // + becomes %2B, while ~ is escaped as %7E and the dot stays. The channel and then the
  // subscription name end the path.
  const auto url = consumer_url("wss://mq.example:8443/ws/v2/consumer/persistent/t/ns", "agent-7",
                                "AbC123xyZ0", "eyJ.a+b/c=d e~");
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->buffer(),
            "wss://mq.example:8443/ws/v2/consumer/persistent/t/ns/agent-7/AbC123xyZ0"
            "?subscriptionType=Key_Shared&receiverQueueSize=50&token=eyJ.a%2Bb%2Fc%3Dd+e%7E");
  EXPECT_EQ(url->host(), "mq.example");
  EXPECT_EQ(url->port_number(), 8443);
}

TEST(ConsumerUrlTest, ChannelThatBreaksTheUrlIsAnError) {
  // Unlike the token, the channel is not escaped on the way in: a space, a broken percent sequence
  // and a line break each make the call fail.
  for (const std::string channel : {"bad channel", "50%zz", "a\nb"}) {
    EXPECT_FALSE(consumer_url("wss://mq.example", channel, "AbC123xyZ0", "t").has_value())
        << channel;
  }
  EXPECT_FALSE(consumer_url("not a url", "c", "AbC123xyZ0", "t").has_value());
}

}  // namespace
}  // namespace vendari::parts::cc::cc_handler
