/*
 * Plays a container engine from a table of scripted answers keyed by verb and target. call() and
 * open() both go through answer_for(), which records the request and looks up its answer; call()
 * returns the body whole, while open() wraps it in a PiecewiseBody that the caller drains with
 * read_some(). One mutex guards the table and the record.
 */
#include "testkit/fake_engine.hpp"

#include <algorithm>
#include <cstring>

#include <boost/beast/http/verb.hpp>
#include <gtest/gtest.h>

namespace vendari::testkit {
namespace {

// Builds the key that on() and last() must be given exactly, query string included: a GET of
// "/version" becomes "GET /version".
std::string request_line(const EngineRequest& request) {
  return std::string(boost::beast::http::to_string(request.verb)) + " " + request.target;
}

EngineError unscripted(const std::string& line) {
  return EngineError{.kind = parts::deploy::engine_client::EngineErrorKind::Transport,
                     .status = {},
                     .message = "nothing scripted for " + line};
}

}  // namespace

void FakeEngine::on(std::string request_line, Answer answer) {
  std::lock_guard lock(mutex_);
  // Scripting the same line again replaces its earlier answer.
  answers_[std::move(request_line)] = std::move(answer);
}

std::vector<std::string> FakeEngine::requests() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& request : requests_) lines.push_back(request_line(request));
  return lines;
}

std::optional<EngineRequest> FakeEngine::last(const std::string& line) const {
  std::lock_guard lock(mutex_);
  for (auto request = requests_.rbegin(); request != requests_.rend(); ++request) {
    if (request_line(*request) == line) return *request;
  }
  return std::nullopt;
}

std::optional<FakeEngine::Answer> FakeEngine::answer_for(const EngineRequest& request) {
  std::lock_guard lock(mutex_);
  // Recorded before the lookup, so an unscripted request is listed too.
  requests_.push_back(request);
  const auto found = answers_.find(request_line(request));
  if (found == answers_.end()) {
    // Marks the test as failed without stopping it; the caller then gets a Transport error to
    // handle.
    ADD_FAILURE() << "the fake engine was asked what no test scripted: " << request_line(request);
    return std::nullopt;
  }
  // Returns a copy, so callers can move the body out and the script still answers the next
  // request.
  return found->second;
}

net::awaitable<EngineResult<EngineReply>> FakeEngine::call(EngineRequest request) {
  using Result = EngineResult<EngineReply>;
  auto answer = answer_for(request);
  if (!answer) co_return Result(tl::unexpect, unscripted(request_line(request)));
  // A scripted failure wins here: status and body are ignored.
  if (answer->failure) co_return Result(tl::unexpect, *answer->failure);
  co_return EngineReply{.status = answer->status, .body = std::move(answer->body)};
}

net::awaitable<EngineResult<EngineStream>> FakeEngine::open(EngineRequest request) {
  using Result = EngineResult<EngineStream>;
  auto answer = answer_for(request);
  if (!answer) co_return Result(tl::unexpect, unscripted(request_line(request)));
  // Unlike in call(), a scripted failure does not stop the stream from opening; it travels with
  // the body and surfaces after the last byte.
  EngineStream stream{.status = answer->status,
                      .content_type = answer->content_type,
                      .body = std::make_unique<PiecewiseBody>(std::move(answer->body),
                                                              answer->piece, answer->failure)};
  co_return stream;
}

// For a piece of 0 the limit becomes one more than the data's size, so it never restricts a read
// and is not zero even for empty data.
PiecewiseBody::PiecewiseBody(std::string data, std::size_t piece,
                             std::optional<EngineError> failure)
    : data_(std::move(data)),
      piece_(piece == 0 ? data_.size() + 1 : piece),
      failure_(std::move(failure)) {}

net::awaitable<EngineResult<std::size_t>> PiecewiseBody::read_some(net::mutable_buffer buffer) {
  // Once the data is used up, each further read gives the failure, or 0 for a normal end.
  if (offset_ == data_.size()) {
    if (failure_) co_return EngineResult<std::size_t>(tl::unexpect, *failure_);
    co_return std::size_t{0};
  }
  // Ten bytes with a piece of 4 and a 64-byte buffer come out as 4, 4 and 2.
  const std::size_t count = std::min({piece_, buffer.size(), data_.size() - offset_});
  std::memcpy(buffer.data(), data_.data() + offset_, count);
  offset_ += count;
  co_return count;
}

}  // namespace vendari::testkit
