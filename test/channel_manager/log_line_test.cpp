#include "channel_manager/log_line.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parts/logging.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/manual_clock.hpp"
#include "testkit/recording_channels.hpp"
#include "testkit/run_task.hpp"
#include "testkit/run_until.hpp"

namespace vendari::channel_manager::log_line {
namespace {

using namespace std::chrono_literals;
using errors::ChannelProviderErr;
using errors::ChannelProviderErrKind;
using errors::ChannelResult;
using manager::ChannelManager;
using manager::SharedChannelManager;
using testing::ElementsAre;
using testing::EndsWith;

class SendLogTest : public testing::Test {
 protected:
  SendLogTest() { parts::logging::set_level(parts::constants::LogLevel::Debug); }
  ~SendLogTest() override { parts::logging::set_level(parts::constants::LogLevel::Info); }

  // Runs one send to its end. The clock moves only when something sleeps on it, and then just to
  // that deadline, so the time that passes is the sum of the pauses the code asked for.
  ChannelResult send(std::string program_id, std::string line) {
    net::io_context io;
    const auto outcome = testkit::spawn_task(
        io, send_log(shared_, std::move(program_id), std::move(line), clock_, 500ms));
    EXPECT_TRUE(testkit::run_until(io, [&] {
      if (clock_.sleepers() > 0) clock_.advance_to_next_deadline();
      return outcome->ended;
    }));
    return outcome->take();
  }

  testkit::ManualClock clock_;
  // A borrowed pointer for looking at what was sent: shared_ takes ownership in the next member,
  // so channel_ must be declared before it and never deleted here.
  testkit::RecordingChannels* channel_ =
      new testkit::RecordingChannels(testkit::RecordingChannels::Sends::Lines, {"p1"});
  SharedChannelManager shared_ = manager::share(std::unique_ptr<ChannelManager>(channel_));
  testkit::LogCapture log_;
};

TEST_F(SendLogTest, TheTimeBeforeTheFirstBlankAndTheRestGoToTheProgramsChannel) {
  const auto before = clock_.steady_now();
  EXPECT_TRUE(send("p1", "2024-05-01T12:00:00+00:00 ## Deployment ID b-1 ##").has_value());
  EXPECT_THAT(channel_->sent(),
              ElementsAre("p1 | 2024-05-01T12:00:00+00:00 | ## Deployment ID b-1 ##"));
  EXPECT_EQ(clock_.steady_now() - before, 500ms);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(SendLogTest, WithoutAChannelOrABlankNothingIsSentAndNothingIsWrong) {
  const auto before = clock_.steady_now();
  // p2 has no channel, while p1 has one, so in the second call only the missing blank stops the
  // line.
  EXPECT_TRUE(send("p2", "2024-05-01T12:00:00+00:00 line").has_value());
  EXPECT_TRUE(send("p1", "no-blank-anywhere").has_value());
  EXPECT_TRUE(channel_->sent().empty());
  EXPECT_EQ(clock_.steady_now(), before);
  EXPECT_TRUE(log_.lines().empty());
}

// The pause spaces out the lines of every program: the manager stays held through it.
TEST_F(SendLogTest, TheManagerStaysHeldThroughThePause) {
  // Drives the loop by hand instead of through send, which would move the clock past the pause
  // before the lock could be tried.
  net::io_context io;
  const auto outcome = testkit::spawn_task(io, send_log(shared_, "p1", "t line", clock_, 500ms));
  ASSERT_TRUE(testkit::run_until(io, [&] { return clock_.sleepers() == 1; }));
  EXPECT_FALSE(shared_->try_lock().has_value());
  clock_.advance(500ms);
  ASSERT_TRUE(testkit::run_until(io, [&] { return outcome->ended; }));
  EXPECT_TRUE(shared_->try_lock().has_value());
}

// The error's text holds quotes, which the log line shows escaped, while the returned error keeps
// them as they were.
TEST_F(SendLogTest, AFailedSendIsLoggedAtDebugAndReturnedWithoutPause) {
  channel_->failure = ChannelProviderErr{.kind = ChannelProviderErrKind::CannotSendMsgErr,
                                         .text = "broken \"pipe\""};
  const auto before = clock_.steady_now();
  const auto sent = send("p1", "t line");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), *channel_->failure);
  EXPECT_EQ(clock_.steady_now(), before);
  EXPECT_THAT(log_.lines(),
              ElementsAre(EndsWith("DEBUG: Failed to send log: t line to channel: p1, Error: "
                                   "CannotSendMsgErr(\"broken \\\"pipe\\\"\")\n")));
}

}  // namespace
}  // namespace vendari::channel_manager::log_line
