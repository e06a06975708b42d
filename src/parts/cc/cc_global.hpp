#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "parts/runtime/async_mutex.hpp"

// State that the command-and-control tasks share.
//
// Lock order: every task that takes more than one of these locks takes them in this order and
// no other:
//   ConnectionMode -> command-and-control socket slot -> ping counter
//   ConnectionMode -> socket slot -> shared channel manager -> its channel map -> one channel
// `program_logs_current` is taken only after the channel map has been released.
namespace vendari::parts::cc::cc_global {

enum class ConnectionMode : std::uint8_t {
  Online = 0,      // the last authentication succeeded
  Autonomous = 1,  // the last one failed, or none has succeeded since start
};

using SharedConnectionMode = std::shared_ptr<runtime::AsyncMutex<ConnectionMode>>;
// True while the running program-logs task is current; false asks for its restart.
using SharedFlag = std::shared_ptr<runtime::AsyncMutex<bool>>;

// A request handler gets the request's `data` (JSON null when absent) and reports its own
// failures; the shared objects it needs are bound in when the table is built.
using RequestHandler = std::function<net::awaitable<void>(nlohmann::json data)>;
// Request type (exact, case-sensitive) to its handler.
using RequestHandlers = std::map<std::string, RequestHandler, std::less<>>;

}  // namespace vendari::parts::cc::cc_global
