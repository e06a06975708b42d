#pragma once
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "parts/cc/request.hpp"
#include "parts/net.hpp"

// Hands each request of the command-and-control link to the handler of its type.
namespace vendari::parts::cc::dispatch {

// A request handler gets the request's `data` (JSON null when absent) and reports its own
// failures; the shared objects it needs are bound in when the table is built.
using RequestHandler = std::function<net::awaitable<void>(nlohmann::json data)>;
// Request type (exact, case-sensitive) to its handler.
using RequestHandlers = std::map<std::string, RequestHandler, std::less<>>;

// Hands a decoded request to the handler of its type, moving its `data` there, and waits for
// the handler to finish. Whatever the handler throws ends as one error line naming the type.
net::awaitable<void> switch_message(request::Request request, const RequestHandlers& handlers);

// Decodes one request text and hands it on as `switch_message` does.
// Part of this module's interface, though the agent itself does not call it.
net::awaitable<void> parse_and_switch_message(std::string payload, const RequestHandlers& handlers);

}  // namespace vendari::parts::cc::dispatch
