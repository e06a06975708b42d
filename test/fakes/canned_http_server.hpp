#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vendari::fakes {

// Plain HTTP on 127.0.0.1, on its own thread: every connection gets the same bytes, written as
// given once the request head is read, and is then closed. For replies that a well-behaved
// server never sends, such as a body shorter than its Content-Length.
class CannedHttpServer {
 public:
  explicit CannedHttpServer(std::string reply);
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;
  ~CannedHttpServer();

  // "http://127.0.0.1:<port>" followed by `target`.
  std::string url(std::string_view target) const;

 private:
  class Server;
  std::unique_ptr<Server> server_;
};

}  // namespace vendari::fakes
