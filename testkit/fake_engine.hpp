#pragma once
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "parts/deploy/engine_client.hpp"

namespace vendari::testkit {

using parts::deploy::engine_client::EngineError;
using parts::deploy::engine_client::EngineReply;
using parts::deploy::engine_client::EngineRequest;
using parts::deploy::engine_client::EngineResult;
using parts::deploy::engine_client::EngineStream;

// A container engine that answers from a table, for what a real engine will not do on demand
// (a 500, a broken stream, a malformed list). Requests are recorded as "VERB target".
class FakeEngine final : public parts::deploy::engine_client::EngineClient {
 public:
  struct Answer {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    // A streamed body comes in pieces of this many bytes (all at once when 0).
    std::size_t piece = 0;
    // Instead of an answer, or after the streamed body: this failure.
    std::optional<EngineError> failure;
  };

  // Answers "VERB target" (for example "DELETE /containers/p1?force=true&v=false&link=false")
  // with `answer`, every time it is asked.
  void on(std::string request_line, Answer answer);

  // What was asked, in order.
  std::vector<std::string> requests() const;
  // Everything about the last request that matched `request_line`.
  std::optional<EngineRequest> last(const std::string& request_line) const;

  net::awaitable<EngineResult<EngineReply>> call(EngineRequest request) override;
  net::awaitable<EngineResult<EngineStream>> open(EngineRequest request) override;

 private:
  // The scripted answer; a request nobody scripted fails the test.
  std::optional<Answer> answer_for(const EngineRequest& request);

  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<EngineRequest> requests_;
};

// A client of its own for each request (as the agent makes them) that all go to the one
// FakeEngine the test scripts.
class EngineRef final : public parts::deploy::engine_client::EngineClient {
 public:
  explicit EngineRef(FakeEngine& engine) : engine_(engine) {}
  net::awaitable<EngineResult<EngineReply>> call(EngineRequest request) override {
    return engine_.call(std::move(request));
  }
  net::awaitable<EngineResult<EngineStream>> open(EngineRequest request) override {
    return engine_.open(std::move(request));
  }

 private:
  FakeEngine& engine_;
};

// A streamed body that hands over `data` in pieces of `piece` bytes, then `failure` if given.
class PiecewiseBody final : public parts::deploy::engine_client::EngineBody {
 public:
  PiecewiseBody(std::string data, std::size_t piece, std::optional<EngineError> failure = {});
  net::awaitable<EngineResult<std::size_t>> read_some(net::mutable_buffer buffer) override;

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t offset_ = 0;
  std::optional<EngineError> failure_;
};

}  // namespace vendari::testkit
