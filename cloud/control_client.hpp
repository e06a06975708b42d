#pragma once
#include <string>

#include <tl/expected.hpp>

// A client of the control interface, for the command line: one plain HTTP/1.1 exchange per call,
// on loopback, waiting for its answer.
namespace vendari::cloud::control_client {

struct Reply {
  unsigned status = 0;
  std::string body;
};

// Where the interface is, "http://host:port", and the token it was started with.
struct Endpoint {
  std::string base_url;
  std::string token;
};

// `target` starts with "/"; a body goes as `content_type`. Gives the transport's failure as text.
tl::expected<Reply, std::string> call(const Endpoint& endpoint, const std::string& method,
                                      const std::string& target, const std::string& body = {},
                                      const std::string& content_type = "application/json");

}  // namespace vendari::cloud::control_client
