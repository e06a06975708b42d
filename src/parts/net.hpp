#pragma once
// One spelling of Asio for the whole agent.
#include <boost/asio.hpp>

// Coroutines and temporaries: GCC 12 can destroy a temporary twice when the full expression
// that holds it suspends: one built in the arguments of an awaited call
// (`co_await send(std::string(...))`), or one whose constructor arguments hold a `co_await`
// (`Result(tl::unexpect, co_await read())`). Such values are therefore named on a line of their
// own and moved on: `auto body = ...; co_await send(std::move(body));`. The places that do so
// for this reason point here.
namespace vendari {
namespace net = boost::asio;
}  // namespace vendari
