#include "parts/network/transport/resolver.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/run_task.hpp"
#include "testkit/run_until.hpp"
#include "testkit/stuck_lookup.hpp"

namespace vendari::parts::network::transport {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

std::chrono::steady_clock::time_point in(std::chrono::milliseconds limit) {
  return std::chrono::steady_clock::now() + limit;
}

class NameResolverTest : public testing::Test {
 protected:
  LookupResult resolve(NameResolver& resolver, std::string host,
                       std::chrono::steady_clock::time_point deadline) {
    return testkit::run_task(io_, resolver.resolve(std::move(host), "443", deadline));
  }

  net::io_context io_;
  testkit::StuckLookup stuck_;
};

TEST_F(NameResolverTest, GivesUpAtItsDeadlineWhileTheLookUpHangs) {
  NameResolver resolver(stuck_.function());
  const auto result = resolve(resolver, "api.cloud.test", in(50ms));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "name look-up timed out");
  EXPECT_THAT(stuck_.calls(), ElementsAre("api.cloud.test:443"));
}

// Every caller that gives up leaves the blocked look-up behind: the agent asks again every few
// seconds, so one thread per ask would grow without end while the name server stays silent.
TEST_F(NameResolverTest, CallersThatGaveUpLeaveOneLookUpPerNameAndABoundedNumberInAll) {
  NameResolver resolver(stuck_.function(), 2);
  for (int ask = 0; ask < 5; ++ask) {
    EXPECT_FALSE(resolve(resolver, "api.cloud.test", in(10ms)).has_value());
  }
  EXPECT_FALSE(resolve(resolver, "queue.cloud.test", in(10ms)).has_value());
  const auto refused = resolve(resolver, "bundles.cloud.test", in(1h));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "name look-up refused: 2 look-ups are still running");
  EXPECT_THAT(stuck_.calls(), ElementsAre("api.cloud.test:443", "queue.cloud.test:443"));

  // Once the name server answers, the running look-ups end and take their places with them.
  stuck_.release();
  EXPECT_TRUE(resolve(resolver, "api.cloud.test", in(1h)).has_value());
  EXPECT_TRUE(resolve(resolver, "queue.cloud.test", in(1h)).has_value());
  const auto later = resolve(resolver, "bundles.cloud.test", in(1h));
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_THAT(*later, ElementsAre(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 443)));
}

TEST_F(NameResolverTest, CallersWaitingTogetherAllGetTheOneAnswer) {
  NameResolver resolver(stuck_.function());
  std::vector<std::shared_ptr<testkit::TaskOutcome<LookupResult>>> waiting;
  for (int caller = 0; caller < 3; ++caller) {
    waiting.push_back(testkit::spawn_task(io_, resolver.resolve("api.cloud.test", "443", in(1h))));
  }
  ASSERT_TRUE(testkit::run_until(io_, [&] { return !stuck_.calls().empty(); }));
  stuck_.release();
  ASSERT_TRUE(testkit::run_until(io_, [&] {
    return std::ranges::all_of(waiting, [](const auto& outcome) { return outcome->ended; });
  }));
  for (auto& outcome : waiting) EXPECT_TRUE(outcome->take().has_value());
  EXPECT_THAT(stuck_.calls(), ElementsAre("api.cloud.test:443"));
}

// A caller's coroutine may be dropped unfinished, with the io_context it waits on: the look-up
// that ends afterwards must not ring a wake-up that went with them.
TEST_F(NameResolverTest, ALookUpThatOutlivesItsCallersIoContextLeavesItAlone) {
  NameResolver resolver(stuck_.function());
  {
    net::io_context gone;
    const auto dropped =
        testkit::spawn_task(gone, resolver.resolve("api.cloud.test", "443", in(1h)));
    ASSERT_TRUE(testkit::run_until(gone, [&] { return !stuck_.calls().empty(); }));
    EXPECT_FALSE(dropped->ended);
  }
  stuck_.release();
  // Answered by the look-up that the dropped caller started, or by a new one once it has ended.
  const auto result = resolve(resolver, "api.cloud.test", in(1h));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_THAT(*result,
              ElementsAre(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 443)));
}

TEST_F(NameResolverTest, AnAddressNeedsNoLookUp) {
  NameResolver resolver(stuck_.function());
  for (const auto* address : {"127.0.0.1", "::1"}) {
    const auto result = resolve(resolver, address, in(1h));
    ASSERT_TRUE(result.has_value()) << address;
    EXPECT_THAT(*result, ElementsAre(net::ip::tcp::endpoint(net::ip::make_address(address), 443)));
  }
  EXPECT_THAT(stuck_.calls(), IsEmpty());
}

// The system's own look-up, on its thread, for a name the machine knows without a name server.
TEST_F(NameResolverTest, TheSystemLookUpFindsLocalhost) {
  NameResolver resolver;
  const auto result = resolve(resolver, "localhost", in(1h));
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_THAT(*result, testing::Not(IsEmpty()));
  for (const auto& endpoint : *result) {
    EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint;
    EXPECT_EQ(endpoint.port(), 443);
  }
}

}  // namespace
}  // namespace vendari::parts::network::transport
