#pragma once
#include <cstdint>
#include <optional>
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
//
// A web page open in a browser on this machine can reach the interface too, so it is guarded
// against them: the Host header must name the interface's own address ("127.0.0.1:<port>" or
// "localhost:<port>"; anything else is a name that a page's own site made point here), every
// /api call must carry the token ("Authorization: Bearer <token>"), which the page embeds and
// the command line reads from a file, and a body goes only as application/json (a bundle as
// application/zip), which a page of another site cannot send without the browser asking first.
namespace vendari::cloud {

class ControlServer {
 public:
  // Port 0 takes any free port. The token is made here, from the system's random generator.
  ControlServer(LocalCloud& cloud, std::uint16_t port);

  std::string url() const;  // "http://127.0.0.1:<port>"
  std::uint16_t port() const;
  const std::string& token() const { return token_; }

 private:
  HttpReply route(const HttpExchange& exchange);
  // The refusal of a request that breaks one of the guards above, or nothing.
  std::optional<HttpReply> guard(const HttpExchange& exchange, bool api) const;

  LocalCloud& cloud_;
  const std::string token_;
  ApiServer server_;
};

}  // namespace vendari::cloud
