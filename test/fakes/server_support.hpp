#pragma once
#include <chrono>
#include <exception>
#include <map>
#include <string>

#include <boost/beast/http/fields.hpp>

// What the loopback servers that stand in for the cloud have in common.
namespace vendari::fakes::server_support {

// How long a TLS close waits for the client's close_notify; a client that never sends one must
// not keep the connection around.
inline constexpr std::chrono::seconds kShutdownLimit{5};

// Completion of a server task: an exception ends the test program from the server's thread,
// loudly, instead of leaving a server that no longer answers.
void rethrow(std::exception_ptr error);

// Header names lower-cased; a field given more than once has its values joined by ", ".
std::map<std::string, std::string> lower_cased_headers(const boost::beast::http::fields& fields);

}  // namespace vendari::fakes::server_support
