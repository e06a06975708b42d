#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vendari::testkit {

// Plain HTTP on 127.0.0.1, on its own thread: every connection gets the same bytes, written as
// given once the request head is read, and is then closed (or held open without another byte,
// like a peer that hangs). For replies that a well-behaved server never sends, such as a body
// shorter than its Content-Length.
class CannedHttpServer {
 public:
  enum class AfterReply { Close, HoldOpen };

  explicit CannedHttpServer(std::string reply, AfterReply after = AfterReply::Close);
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;
  ~CannedHttpServer();

  // "http://127.0.0.1:<port>" followed by `target`.
  std::string url(std::string_view target) const;
  // How many request heads arrived.
  std::size_t requests() const;

 private:
  class Server;
  std::unique_ptr<Server> server_;
};

}  // namespace vendari::testkit
