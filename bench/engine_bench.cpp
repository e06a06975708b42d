// Measures the agent's side of two engine exchanges against a running engine (see
// bench/engine_pull.sh and bench/log_decode.sh, which set everything up):
//   engine_bench pull ENGINE_JSON IMAGE     peak memory around one pull through DockerManager
//   engine_bench logs ENGINE_JSON CONTAINER  CPU time of reading a followed log raw vs decoded
#include <chrono>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <sys/resource.h>

#include "bench_support.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "parts/deploy/engine_api.hpp"
#include "parts/logging.hpp"
#include "parts/runtime/clock.hpp"
#include "parts/text/rfc3339.hpp"
#include "testkit/engine_description.hpp"
#include "testkit/run_task.hpp"

namespace {

using namespace vendari;
using namespace vendari::parts;
using bench::status_kb;
using testkit::run_task;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int pull(const std::string& engine_file, const std::string& image) {
  const auto engine = testkit::read_engine_description(engine_file);
  deploy::engine_client::SocketEngineClient client(engine.socket);
  runtime::SystemClock clock;
  net::thread_pool blocking(1);
  deploy::docker_manager::DockerManager manager(client, clock, "/nonexistent",
                                                std::chrono::seconds(0), blocking.get_executor());
  const long before = status_kb("VmHWM");
  const auto started = std::chrono::steady_clock::now();
  const auto pulled =
      run_task(manager.pull_image(image, engine.registry + "/", engine.username, engine.password));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!pulled) return 1;
  std::cout << fmt::format(
      "pull: {:.2f} s; peak resident memory before {} kB, after {} kB (+{} kB); resident now {} "
      "kB\n",
      seconds, before, status_kb("VmHWM"), status_kb("VmHWM") - before, status_kb("VmRSS"));
  return 0;
}

struct Pass {
  double cpu = 0;
  std::size_t bytes = 0;
  std::size_t lines = 0;
  std::size_t timestamps = 0;
};

// The log request of a followed stream, except that it does not follow: the engine used for the
// benchmark ends a followed stream of an exited container early, and the reply is framed and
// decoded the same way either way.
std::string logs_target(const std::string& name) {
  return "/containers/" + name +
         "/logs?follow=false&stdout=true&stderr=true&timestamps=true&since=0&until=0&tail=";
}

// The whole reply as bytes off the socket: no HTTP parsing, no frames.
net::awaitable<Pass> read_raw(std::string socket, std::string name) {
  Pass pass;
  net::local::stream_protocol::socket stream(co_await net::this_coro::executor);
  co_await stream.async_connect(net::local::stream_protocol::endpoint(socket), net::use_awaitable);
  const std::string request =
      "GET " + logs_target(name) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  co_await net::async_write(stream, net::buffer(request), net::use_awaitable);
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    auto [error, read] =
        co_await stream.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
    pass.bytes += read;
    if (error) break;
  }
  co_return pass;
}

// Through the agent's client: HTTP, frames, and each line's time read as the tailing does.
net::awaitable<Pass> read_decoded(std::string socket, std::string name) {
  Pass pass;
  deploy::engine_client::SocketEngineClient client(socket);
  deploy::engine_client::EngineRequest request{.verb = boost::beast::http::verb::get,
                                               .target = logs_target(name),
                                               .json_body = {},
                                               .headers = {}};
  auto reply = co_await client.open(std::move(request));
  if (!reply) throw std::runtime_error(deploy::engine_client::to_string(reply.error()));
  deploy::log_stream::LogStream stream(std::move(reply->body));
  for (;;) {
    auto item = co_await stream.next();
    if (!item) throw std::runtime_error(deploy::engine_client::to_string(item.error()));
    if (!item->has_value()) break;
    const auto bytes = (*item)->bytes;
    pass.bytes += bytes.size();
    ++pass.lines;
    const auto space = bytes.find(' ');
    if (space != std::string_view::npos && text::rfc3339::parse(bytes.substr(0, space)))
      ++pass.timestamps;
  }
  co_return pass;
}

int logs(const std::string& engine_file, const std::string& name) {
  const auto socket = testkit::read_engine_description(engine_file).socket.string();
  for (int round = 1; round <= 2; ++round) {
    double start = cpu_seconds();
    auto raw = run_task(read_raw(socket, name));
    raw.cpu = cpu_seconds() - start;
    start = cpu_seconds();
    auto decoded = run_task(read_decoded(socket, name));
    decoded.cpu = cpu_seconds() - start;
    const double per_million =
        decoded.lines == 0 ? 0 : decoded.cpu / static_cast<double>(decoded.lines) * 1e6;
    std::cout << fmt::format(
        "round {}: raw {} bytes in {:.3f} s CPU; decoded {} lines ({} with a valid time) in {:.3f} "
        "s CPU "
        "= {:.3f} s per million lines; decoded/raw CPU ratio {:.2f}\n",
        round, raw.bytes, raw.cpu, decoded.lines, decoded.timestamps, decoded.cpu, per_million,
        raw.cpu > 0 ? decoded.cpu / raw.cpu : 0.0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("engine benchmarks");
  app.require_subcommand(1);
  std::string engine_file;
  std::string target;
  auto* pull_command = app.add_subcommand("pull", "peak memory around one pull");
  pull_command->add_option("engine", engine_file)->required();
  pull_command->add_option("image", target)->required();
  auto* logs_command = app.add_subcommand("logs", "CPU time of reading a followed log");
  logs_command->add_option("engine", engine_file)->required();
  logs_command->add_option("container", target)->required();
  CLI11_PARSE(app, argc, argv);
  vendari::parts::logging::install(vendari::parts::constants::LogLevel::Info);
  if (pull_command->parsed()) return pull(engine_file, target);
  return logs(engine_file, target);
}
