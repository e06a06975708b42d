// vendari-cloud: the cloud on this machine, for trying the agent, its demo and its end-to-end
// tests. `serve` runs it; the other commands call its control interface.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "cloud/control.hpp"
#include "cloud/control_client.hpp"
#include "cloud/local_cloud.hpp"

namespace {

using json = nlohmann::json;
using vendari::cloud::control_client::call;

// Both follow loops poll the control interface at this pace, so a new line can show about half a
// second late, plus the time of the call.
constexpr auto kFollowPause = std::chrono::milliseconds(500);

using vendari::cloud::control_client::Endpoint;

// Written for the owner alone, anew each start: whoever reads it may drive the cloud.
bool write_token(const std::string& path, const std::string& token) {
  // O_TRUNC drops an earlier token, so a shorter one leaves no tail behind. O_NOFOLLOW makes the
  // open fail when the path's last part is a symbolic link. The mode given here counts only when
  // the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // An existing file keeps its old mode through open, say 0644, so fchmod narrows it to 0600
  // before the first byte of the token goes in. A short write counts as a failure.
  const bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, token.data(), token.size()) ==
                                                      static_cast<ssize_t>(token.size());
  // close comes first in the expression so that the descriptor is released even when the write
  // failed; an error of close itself also makes the result false.
  return ::close(fd) == 0 && written;
}

// Gives the process's exit status: 0 after SIGINT or SIGTERM, 1 when the token or the CA
// certificate cannot be written.
int serve(vendari::cloud::Ports ports, std::uint16_t control_port, const std::string& ca_file,
          const std::string& token_file) {
  // Signals are taken by sigwait below, on this thread only; the servers' threads inherit the
  // mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // This has to precede the construction of the servers. A thread started with these signals
  // unblocked could receive one, and its default action would end the process without running the
  // destructors below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // The control server refers to the cloud, so the cloud is declared first: locals are destroyed
  // in reverse order, and the control server goes while the cloud still exists.
  vendari::cloud::LocalCloud cloud(ports);
  vendari::cloud::ControlServer control(cloud, control_port);
  if (!write_token(token_file, control.token())) {
    std::cerr << "vendari-cloud: cannot write the control token to " << token_file << "\n";
    return 1;
  }
  {
    std::ofstream out(ca_file, std::ios::trunc);
    out << cloud.ca_pem();
    // One test covers both failures: a stream that could not open the file stays failed through
    // the output above, and flush brings out errors of the write itself.
    if (!out.flush()) {
      std::cerr << "vendari-cloud: cannot write the CA certificate to " << ca_file << "\n";
      return 1;
    }
  }
  // Printed only after both files are written, and flushed by endl, so a script that waits for
  // "ready" can read the token and the certificate at once.
  std::cout << "api " << cloud.api_url() << "\nqueue " << cloud.queue_url() << "\nchannels "
            << cloud.channels_url() << "\ncontrol " << control.url() << "\nca " << ca_file
            << "\ntoken-file " << token_file << "\nready" << std::endl;
  int signal = 0;
  sigwait(&stop_signals, &signal);
  return 0;
}

// One call; a refusal or a transport failure ends the command with its message.
json control_call(const Endpoint& control, const std::string& method, const std::string& target,
                  const std::string& body = {},
                  const std::string& content_type = "application/json") {
  const auto reply = call(control, method, target, body, content_type);
  if (!reply) {
    std::cerr << "vendari-cloud: " << reply.error() << "\n";
    std::exit(1);
  }
  // Parsing without exceptions gives a discarded value for a body that is not JSON. The status is
  // tested before that, so an error answer in plain text is still shown with its status and raw
  // body.
  json parsed = json::parse(reply->body, nullptr, false);
  if (reply->status != 200) {
    // A 404 with {"error": "no build"} prints "404 no build"; an object without "error", or a body
    // that is no object, is printed whole.
    std::cerr << "vendari-cloud: " << reply->status << " "
              << (parsed.is_object() ? parsed.value("error", reply->body) : reply->body) << "\n";
    std::exit(1);
  }
  if (parsed.is_discarded()) {
    std::cerr << "vendari-cloud: the answer is not JSON\n";
    std::exit(1);
  }
  return parsed;
}

// Reads the whole file in binary mode, so a ZIP bundle keeps its bytes. A file that cannot be
// opened ends the command with status 1; an empty one gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "vendari-cloud: cannot read " << path << "\n";
    std::exit(1);
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Builds the query part of the request's target: "a1" gives "?agent=a1", and an empty id gives no
// query, which leaves the choice of agent to the cloud. The id is inserted unescaped, hence the
// check.
std::string query_agent(const std::string& agent) {
  // Agent ids that need escaping have no place in a demo; refuse rather than mangle them.
  if (agent.find_first_of("&#%?/ ") != std::string::npos) {
    std::cerr << "vendari-cloud: an agent id with &, #, %, ?, / or a blank cannot be named here\n";
    std::exit(2);
  }
  return agent.empty() ? std::string() : "?agent=" + agent;
}

// The common end of the commands that send an agent a request. It prints the message's id alone,
// so a script can capture it; control_call ends the process if the cloud refuses.
int send(const Endpoint& control, const std::string& agent, const json& request) {
  std::cout << control_call(control, "POST", "/api/requests" + query_agent(agent), request.dump())
                   .at("messageId")
                   .get<std::string>()
            << std::endl;
  return 0;
}

// Prints a build's lines as they come; the exit status tells how it ended.
int follow_build(const Endpoint& control, const std::string& id, bool follow) {
  // Counts lines over all polls, because each answer holds the build's lines from the start. After
  // 3 printed lines, an answer with 5 prints those at index 3 and 4.
  std::size_t printed = 0;
  for (;;) {
    const json build = control_call(control, "GET", "/api/builds/" + id);
    const auto& lines = build.at("lines");
    for (; printed < lines.size(); ++printed)
      std::cout << lines[printed].value("message", "") << std::endl;
    // Status and lines come from the same answer, so once the status is no longer "running" the
    // lines that came with it have already been printed.
    const std::string status = build.value("status", "");
    if (!follow || status != "running") {
      std::cout << "build " << id << ": " << status << std::endl;
      // Only "failed" gives 1. Without follow, a build that is still running gives 0 as well.
      return status == "failed" ? 1 : 0;
    }
    std::this_thread::sleep_for(kFollowPause);
  }
}

// With follow this loop has no end of its own: it runs until a signal arrives or control_call
// exits on an error. Without follow it makes one call and returns 0.
int follow_logs(const Endpoint& control, const std::string& program, bool follow) {
  std::size_t next = 0;
  for (;;) {
    const json logs = control_call(
        control, "GET", "/api/programs/" + program + "/logs?from=" + std::to_string(next));
    for (const auto& line : logs.at("lines")) {
      // A container's line keeps its line break; the terminal needs only one.
      std::string body = line.value("body", "");
      // Takes off one line break at most, so a body of "a" and two breaks still shows a blank
      // line. ends_with is false for an empty body, which keeps pop_back from running on it.
      if (body.ends_with('\n')) body.pop_back();
      std::cout << body << std::endl;
    }
    // The position comes from the answer and goes back as "from" in the next call, so the cloud,
    // not a count kept here, decides where the next batch starts.
    next = logs.at("next").get<std::size_t>();
    if (!follow) return 0;
    std::this_thread::sleep_for(kFollowPause);
  }
}

}  // namespace

// The options are bound to the local variables below, which the parse fills; afterwards the chain
// of parsed() tests runs the one chosen command.
int main(int argc, char** argv) {
  CLI::App app(
      "The cloud on this machine, for trying the agent: its REST API, message queue and "
      "log channels on 127.0.0.1");
  // Exactly one subcommand is required. The code at the end depends on it: with none, control
  // would reach the handling of "fail" with an empty vector.
  app.require_subcommand(1);
  Endpoint control{.base_url = "http://127.0.0.1:18445", .token = {}};
  app.add_option("--control", control.base_url, "The control interface of a running local cloud")
      ->capture_default_str();
  // This option and --control belong to the app itself, not to a subcommand, so they go before the
  // subcommand's name.
  std::string token_file = "vendari-cloud-control.token";
  app.add_option("--token-file", token_file,
                 "The control interface's token: written by serve, read by the other commands")
      ->capture_default_str();
  std::string agent;

  vendari::cloud::Ports ports{.api = 18443, .queue = 18444, .channels = 18446};
  // Must equal the port in control.base_url above, or commands run without --control would miss a
  // server started with the defaults.
  std::uint16_t control_port = 18445;
  std::string ca_file = "vendari-cloud-ca.pem";
  auto* serve_command = app.add_subcommand("serve", "Run the local cloud until interrupted");
  serve_command->add_option("--api-port", ports.api, "REST API (HTTPS)")->capture_default_str();
  serve_command->add_option("--queue-port", ports.queue, "Queue endpoint (WSS)")
      ->capture_default_str();
  serve_command->add_option("--channel-port", ports.channels, "Log channels (WSS)")
      ->capture_default_str();
  serve_command->add_option("--control-port", control_port, "Control interface (HTTP)")
      ->capture_default_str();
  serve_command->add_option("--ca-file", ca_file, "Where to write the CA the agent must trust")
      ->capture_default_str();

  auto* agents_command = app.add_subcommand("agents", "The agents that authenticated");
  auto* requests_command = app.add_subcommand("requests", "The requests sent, and their acks");
  auto* builds_command = app.add_subcommand("builds", "Every build with its lines");
  auto* handshakes_command =
      app.add_subcommand("handshakes", "TLS handshakes of every server so far, full and resumed");

  std::string request_text;
  auto* send_command = app.add_subcommand("send", "Send a request {\"type\", \"data\"}");
  send_command->add_option("request", request_text, "The request's JSON")->required();
  std::string manifest_file;
  auto* deploy_command = app.add_subcommand("deploy", "Send a deployment of a manifest file");
  deploy_command->add_option("manifest", manifest_file, "JSON file of the manifest")->required();
  // Shared by start, stop, remove and logs, which works because only one subcommand can be parsed
  // in a run; the same holds for follow below.
  std::string program;
  auto* start_command = app.add_subcommand("start", "Start a program");
  auto* stop_command = app.add_subcommand("stop", "Stop a program");
  auto* remove_command = app.add_subcommand("remove", "Remove a program");
  for (auto* command : {start_command, stop_command, remove_command})
    command->add_option("program", program, "The program's id")->required();
  auto* overview_command = app.add_subcommand("overview", "Ask for the program state report");
  auto* wireguard_command = app.add_subcommand("wireguard", "Ask for a WireGuard refresh");
  for (auto* command : {send_command, deploy_command, start_command, stop_command, remove_command,
                        overview_command, wireguard_command})
    command->add_option("--agent", agent, "The agent, when more than one authenticated");

  bool follow = false;
  std::string build_id;
  auto* build_command = app.add_subcommand("build", "A build's lines and status");
  build_command->add_option("id", build_id, "The build's id")->required();
  build_command->add_flag("--follow,-f", follow, "Print lines as they come, until it ends");
  auto* logs_command = app.add_subcommand("logs", "A program's log lines on its channel");
  logs_command->add_option("program", program, "The program's id")->required();
  logs_command->add_flag("--follow,-f", follow, "Print lines as they come, until interrupted");

  std::string bundle_file;
  std::string bundle_name;
  auto* upload_command = app.add_subcommand("upload", "Serve a ZIP bundle; prints its URL");
  upload_command->add_option("file", bundle_file, "The bundle")->required();
  upload_command->add_option("--name", bundle_name, "Its name in the URL (default: the file's)");

  std::vector<std::string> failure;
  auto* fail_command = app.add_subcommand(
      "fail",
      "Script a failure: authentication accept|refuse|silent, queue drop|silent, "
      "channel PROGRAM ignore|answer");
  // At least two words are guaranteed here, so failure[0] and failure[1] exist when they are read
  // at the end. Which count suits which first word is checked there.
  fail_command->add_option("what", failure, "What fails, and how")->required()->expected(2, 3);

  // Returns from main on a usage error and also on --help, with the status CLI11 chooses.
  CLI11_PARSE(app, argc, argv);

  // Runs before the token is read, because serve is the command that writes it.
  if (serve_command->parsed()) return serve(ports, control_port, ca_file, token_file);
  control.token = read_file(token_file);
  // Drops trailing white space, such as a line break left by an editor. The cast matters because
  // isspace is undefined for negative char values.
  while (!control.token.empty() && std::isspace(static_cast<unsigned char>(control.token.back())))
    control.token.pop_back();
  // Accepts hexadecimal digits only, so a wrong file, such as the PEM certificate with its dashes,
  // is refused before anything is sent.
  if (control.token.empty() ||
      !std::ranges::all_of(control.token, [](unsigned char c) { return std::isxdigit(c) != 0; })) {
    std::cerr << "vendari-cloud: " << token_file << " holds no control token (serve writes one)\n";
    return 2;
  }
  if (agents_command->parsed() || requests_command->parsed() || builds_command->parsed() ||
      handshakes_command->parsed()) {
    // The four command names double as the last part of the control interface's path, so renaming
    // one here changes the address called.
    const std::string what = agents_command->parsed()     ? "agents"
                             : requests_command->parsed() ? "requests"
                             : builds_command->parsed()   ? "builds"
                                                          : "handshakes";
    std::cout << control_call(control, "GET", "/api/" + what).dump(2) << std::endl;
    return 0;
  }
  if (send_command->parsed()) {
    const json request = json::parse(request_text, nullptr, false);
    if (request.is_discarded()) {
      std::cerr << "vendari-cloud: the request is not JSON\n";
      return 2;
    }
    return send(control, agent, request);
  }
  if (deploy_command->parsed()) {
    // The manifest becomes the request's "data" as it stands; only its being JSON is checked here.
    const json manifest = json::parse(read_file(manifest_file), nullptr, false);
    if (manifest.is_discarded()) {
      std::cerr << "vendari-cloud: " << manifest_file << " is not JSON\n";
      return 2;
    }
    return send(control, agent, {{"type", "deploy:advise"}, {"data", manifest}});
  }
  // These commands differ in the type alone: "start p1" sends type "request:start-program" with
  // data {"programId": "p1"}.
  for (const auto& [command, type] : {std::pair{start_command, "request:start-program"},
                                      std::pair{stop_command, "request:stop-program"},
                                      std::pair{remove_command, "request:remove-program"}}) {
    if (command->parsed())
      return send(control, agent, {{"type", type}, {"data", {{"programId", program}}}});
  }
  if (overview_command->parsed())
    return send(control, agent, {{"type", "request:program-overview"}, {"data", json::object()}});
  if (wireguard_command->parsed())
    return send(control, agent,
                {{"type", "wireguard:let-latest-config"}, {"data", json::object()}});
  if (build_command->parsed()) return follow_build(control, build_id, follow);
  if (logs_command->parsed()) return follow_logs(control, program, follow);
  if (upload_command->parsed()) {
    // Without --name, "out/app.zip" is served as "app.zip".
    if (bundle_name.empty()) bundle_name = std::filesystem::path(bundle_file).filename().string();
    std::cout << control_call(control, "PUT", "/api/bundles/" + bundle_name, read_file(bundle_file),
                              "application/zip")
                     .at("url")
                     .get<std::string>()
              << std::endl;
    return 0;
  }
  // Only "fail" is left at this point. "queue drop" becomes {"queue": "drop"}, and "channel p1
  // ignore" becomes {"channel": "p1", "pings": "ignore"}. The last word is passed on unchecked.
  json change;
  if (failure[0] == "authentication" && failure.size() == 2) {
    change = {{"authentication", failure[1]}};
  } else if (failure[0] == "queue" && failure.size() == 2) {
    change = {{"queue", failure[1]}};
  } else if (failure[0] == "channel" && failure.size() == 3) {
    change = {{"channel", failure[1]}, {"pings", failure[2]}};
  } else {
    // A wrong number of words also ends here, for example "queue drop now", since "queue" takes
    // exactly two.
    std::cerr << "vendari-cloud: unknown failure; see vendari-cloud fail --help\n";
    return 2;
  }
  // control_call exits with 1 on any status but 200, so reaching the return means that the cloud
  // took the change.
  control_call(control, "POST", "/api/failures", change.dump());
  return 0;
}
