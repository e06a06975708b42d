/*
 * Routes a request to the handler registered for its type and waits for it, turning what the
 * handler throws into a log line so that the caller can carry on. Malformed requests are turned
 * away before the type is looked at.
 */
#include "parts/cc/dispatch.hpp"

#include <exception>
#include <utility>

#include "parts/logging.hpp"
#include "parts/text/strict_json.hpp"

namespace vendari::parts::cc::dispatch {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::cc::dispatch");
  return instance;
}

}  // namespace

net::awaitable<void> switch_message(request::Request request, const RequestHandlers& handlers) {
  if (request.malformed) {
    if (request.malformed->kind == text::strict_json::ErrorKind::TooDeep) {
      logger()->error("A malformed message arrived: {}.", request.malformed->text);
    } else {
      logger()->error("A malformed message arrived.");
    }
    co_return;
  }
  // A request without a type is dropped silently, unlike one whose type is not in the table.
  if (!request.type) co_return;

  const auto handler = handlers.find(*request.type);
  if (handler == handlers.end()) {
    logger()->error("A message with an unsupported type arrived.");
    co_return;
  }
  // One failing request must not end the handling of those after it.
  try {
    // `handler` points into `handlers`, and its key is read again after a failure, so the table
    // must outlive this wait unchanged.
    co_await handler->second(std::move(request.data));
  } catch (const std::exception& error) {
    logger()->error("Handling a {} request failed: {}", handler->first, error.what());
  } catch (...) {
    logger()->error("Handling a {} request failed: an unknown exception", handler->first);
  }
}

net::awaitable<void> parse_and_switch_message(std::string payload,
                                              const RequestHandlers& handlers) {
  co_await switch_message(request::Request::decode(payload), handlers);
}

}  // namespace vendari::parts::cc::dispatch
