#pragma once
#include <cstddef>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "parts/api.hpp"
#include "parts/net.hpp"
#include "parts/network/transport.hpp"
#include "parts/settings.hpp"
#include "testkit/agent_settings.hpp"
#include "testkit/fake_api_server.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/manual_clock.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_pki.hpp"

namespace vendari::testkit {

// The cloud's REST API on loopback and an agent set up to call it: the fake API server, the
// agent's configuration (agent-7 / s3cr3t) in a temporary directory, settings pointing at the
// server, the agent's transport and REST client, a manual clock, an io_context that the test's
// thread runs and a pool for blocking work, with the log captured from the start. A test that
// needs something else (another clock, a second server) adds it beside these.
//
// Members are destroyed in the reverse order of their declaration: the pool's jobs end first,
// as they resume their callers on io_, then the tasks left on io_, then the REST client and what
// all of them used; the capture last, so that it hears everything. A derived fixture's own members
// go before any of these: one whose tasks use such members ends the tasks in its destructor with
// `end_tasks()`.
class CloudFixture : public testing::Test {
 protected:
  explicit CloudFixture(std::size_t blocking_threads = 1)
      : pool_(pool_storage_.emplace(blocking_threads)) {}

  // The agent's REST client, made at the first call from settings_ and transport_ as they are
  // then, so a test changes those first.
  const std::shared_ptr<parts::api::AgentApi>& api() {
    if (!api_) {
      api_ = std::make_shared<parts::api::AgentApi>(settings_, pool_.get_executor(), transport_);
    }
    return api_;
  }

  // Ends the pool's jobs, then destroys the tasks left on io_. Neither io_ nor pool_ may be
  // used afterwards.
  void end_tasks() {
    pool_storage_.reset();
    io_storage_.reset();
  }

  LogCapture log_;
  TempDir dir_;
  testkit::FakeApiServer cloud_;
  testkit::ManualClock clock_;
  parts::settings::AgentSettings settings_ = agent_settings(dir_, cloud_.base_url());
  parts::network::transport::Transport transport_ = testkit::test_transport();

 private:
  std::shared_ptr<parts::api::AgentApi> api_;
  std::optional<net::io_context> io_storage_{std::in_place, 1};
  std::optional<net::thread_pool> pool_storage_;

 protected:
  net::io_context& io_ = *io_storage_;  // run by the test's thread alone
  net::thread_pool& pool_;              // files and child processes, off io_
};

}  // namespace vendari::testkit
