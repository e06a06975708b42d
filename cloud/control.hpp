#pragma once
#include <cstdint>
#include <string>

#include "cloud/api_server.hpp"
#include "cloud/local_cloud.hpp"

// The local cloud's control interface: JSON over plain HTTP on 127.0.0.1, and a page that
// shows the agents, the builds and the programs' log lines.
//
//   GET  /                               the page
//   GET  /api/agents                     the agents that authenticated, with their reports
//   POST /api/requests[?agent=ID]        body: a request {"type", "data"}; gives {"messageId"}
//   GET  /api/requests                   every request sent, and whether it was acknowledged
//   GET  /api/builds, /api/builds/ID     builds with their log lines and status
//   GET  /api/programs/ID/logs?from=N    a program's log lines from the Nth; gives "lines", "next"
//   PUT  /api/bundles/NAME               body: a ZIP bundle; gives the "url" it is served at
//   POST /api/failures                   body: {"authentication": "accept"|"refuse"|"silent"},
//                                        {"queue": "drop"|"silent"} or
//                                        {"channel": ID, "pings": "ignore"|"answer"}
//
// Errors are answered with {"error": text} and a 4xx status.
namespace vendari::cloud {

class ControlServer {
 public:
  // Port 0 takes any free port.
  ControlServer(LocalCloud& cloud, std::uint16_t port);

  std::string url() const;  // "http://127.0.0.1:<port>"

 private:
  HttpReply route(const HttpExchange& exchange);

  LocalCloud& cloud_;
  ApiServer server_;
};

}  // namespace vendari::cloud
