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

// `base_url` is "http://host:port"; `target` starts with "/". Gives the transport's failure as
// text.
tl::expected<Reply, std::string> call(const std::string& base_url, const std::string& method,
                                      const std::string& target, const std::string& body = {});

}  // namespace vendari::cloud::control_client
