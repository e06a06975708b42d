/*
 * Checks that the deadline given to open() also covers name look-up, both for the peer's own name
 * and for a proxy's. The transport gets a resolver whose look-up hangs, so only the deadline can
 * end the attempt. Each case then compares the error text and the one name that was asked for.
 */
#include "parts/network/transport.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parts/network/transport/any_stream.hpp"
#include "testkit/run_task.hpp"
#include "testkit/stuck_lookup.hpp"
#include "testkit/test_pki.hpp"

namespace vendari::parts::network::transport {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

// One row: where to connect, through which proxy if any, and what the failed attempt should leave
// behind.
struct StuckNameCase {
  std::string name;
  Peer peer;
  std::optional<std::string> https_proxy;
  std::string looked_up;  // "host:port"
  std::string error;
};
// Lets GoogleTest print a row by its name in failure messages.
void PrintTo(const StuckNameCase& row, std::ostream* out) {
  *out << row.name;
}

class StuckNameLookUp : public testing::TestWithParam<StuckNameCase> {};

// A name server that never answers must not hold a connection past its deadline: the look-up
// is part of connecting.
TEST_P(StuckNameLookUp, EndsTheConnectionAttemptAtItsDeadline) {
  testkit::StuckLookup stuck;
  network::proxy::ProxySettings proxies;
  if (GetParam().https_proxy)
    proxies.https = network::proxy::parse_proxy_url(*GetParam().https_proxy);
  Transport transport = testkit::test_transport(std::move(proxies));
  // Replaced before open() runs, so the look-up goes to the stuck function and not to a real name
  // server.
  transport.resolver = std::make_shared<NameResolver>(stuck.function());

  net::io_context io;
  // This deadline is in real time, so each case takes about 100 ms.
  const auto opened = testkit::run_task(
      io, open(transport, GetParam().peer, std::chrono::steady_clock::now() + 100ms));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), GetParam().error);
  EXPECT_THAT(stuck.calls(), ElementsAre(GetParam().looked_up));
}

// In the second case the peer is already an address, so the proxy's name is the only one to look
// up. A wss peer goes through the https proxy, and the error is prefixed with the proxy's host and
// port.
INSTANTIATE_TEST_SUITE_P(
    Cases, StuckNameLookUp,
    testing::Values(StuckNameCase{"TheCloudsName",
                                  {.scheme = "https", .host = "api.cloud.test", .port = "443"},
                                  std::nullopt,
                                  "api.cloud.test:443",
                                  "name look-up timed out"},
                    StuckNameCase{"AProxysName",
                                  {.scheme = "wss", .host = "127.0.0.1", .port = "443"},
                                  "http://proxy.cloud.test:3128",
                                  "proxy.cloud.test:3128",
                                  "proxy proxy.cloud.test:3128: name look-up timed out"}),
    [](const testing::TestParamInfo<StuckNameCase>& row) { return row.param.name; });

}  // namespace
}  // namespace vendari::parts::network::transport
