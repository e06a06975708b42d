#pragma once
#include <memory>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "parts/net.hpp"
#include "parts/runtime/clock.hpp"
#include "web_server/admission.hpp"
#include "web_server/message.hpp"

// One client connection of the app screen's server: HTTP/1.1, or HTTP/2 when the client opens
// with the HTTP/2 preface, told apart by the first bytes.
namespace vendari::web_server::connection {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A parser for the next HTTP/1.1 request, held to the header and body limits.
std::unique_ptr<RequestParser> request_parser(const message::Limits& limits);

// Serves the connection until the client leaves, breaks a limit, goes the idle limit without a
// request (timed by `clock`) or the connection is closed to make room for another, then closes
// it. The socket's executor must be a strand: requests on one HTTP/2 connection are handled
// side by side on it. `place` (none in some tests) is held until nothing of the connection is
// left, requests still being handled included, and hears whether the connection is busy;
// `load` is shared by all the server's connections.
net::awaitable<void> serve(net::ip::tcp::socket socket, message::Handler handler,
                           message::Limits limits, parts::runtime::Clock& clock,
                           std::shared_ptr<admission::Place> place,
                           std::shared_ptr<message::ServerLoad> load);

}  // namespace vendari::web_server::connection
