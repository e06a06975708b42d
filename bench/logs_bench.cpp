// The agent's side of log streaming under load (see bench/logs.sh, which starts the engine, the
// programs' containers and a stand-in cloud that lists the programs and takes their log
// channels):
//   logs_bench ENGINE_JSON CLOUD_URL CHANNEL_URL WORK_DIR --programs a,b,... --lead S
//              --seconds S [--drain S]
// Runs the program-logs supervisor, the tailing and the WebSocket channel manager in-process,
// with production timings, for lead + seconds + drain seconds. The channel of program P is
// granted at CHANNEL_URL/program-log-channel-P. Prints the process's CPU time and resident
// memory when the containers start writing (after `lead`), halfway, when they stop and after
// the drain, and the log position files written per second while they write (counted as
// renames into the positions directory, which is how every save lands).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include "bench_support.hpp"
#include "channel_manager/manager.hpp"
#include "parts/api.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/cc/logs_supervisor.hpp"
#include "parts/cc/program_logs.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/engine_client.hpp"
#include "parts/logging.hpp"
#include "parts/network/tls.hpp"
#include "parts/network/transport.hpp"
#include "parts/runtime/async_mutex.hpp"
#include "parts/runtime/clock.hpp"
#include "testkit/engine_description.hpp"
#include "testkit/run_task.hpp"

namespace {

using namespace vendari;
using namespace vendari::parts;
using bench::status_kb;
using channel_manager::manager::ChannelGrant;

// The cloud's grants: one log channel for each program, fixed for the whole run.
class FixedGrants final : public channel_manager::manager::ChannelApiProvider {
 public:
  explicit FixedGrants(std::vector<ChannelGrant> grants) : grants_(std::move(grants)) {}
  net::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() override {
    // The member is copied into the reply, so every call returns the same full list and a repeated
    // request gets the same grants again.
    co_return grants_;
  }

 private:
  std::vector<ChannelGrant> grants_;
};

// Counts the files renamed into a directory, on a thread of its own.
class RenameCounter {
 public:
  // The directory must already exist, because the watch is added here and a failure of either
  // inotify call throws. Only names moved directly into this directory are seen, not those in
  // subdirectories.
  explicit RenameCounter(const std::filesystem::path& directory) : fd_(inotify_init1(IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, directory.c_str(), IN_MOVED_TO) < 0) {
      throw std::runtime_error("cannot watch " + directory.string());
    }
    // The thread starts in the constructor's body, after all members are initialized, because it
    // uses `fd_` and `renames_` through `this`. The object therefore has to stay at its address
    // for as long as the thread runs.
    reader_ = std::thread([this] {
      // One read returns as many whole events as fit. The alignment lets them be used in place
      // through the cast below instead of being copied out.
      alignas(inotify_event) char buffer[8192];
      for (;;) {
        const auto size = read(fd_, buffer, sizeof buffer);
        // An end of file or an error ends the thread quietly; the count then stays at its last
        // value.
        if (size <= 0) return;
        for (ssize_t at = 0; at < size;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          // The kernel may queue events that were not asked for, such as a notice that the watch
          // was removed, so the mask is tested before counting.
          if (event->mask & IN_MOVED_TO) ++renames_;
          // Events vary in length: `len` is the size of the name that follows the header, padding
          // included. With a 16-byte header and a `len` of 32, the next event starts 48 bytes
          // further on.
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    });
    // The loop blocks in `read` and has no stop signal, so a join would wait indefinitely. Without
    // the detach, destroying the still joinable `reader_` would terminate the process.
    reader_.detach();
  }
  // Called from the sampling thread while the reader increments, hence the atomic.
  long count() const { return renames_.load(); }

 private:
  int fd_;
  std::atomic<long> renames_{0};
  std::thread reader_;
};

// User plus system time of the whole process since it started, summed over all its threads, so the
// blocking pool and the rename reader are included. 2 s and 500000 µs give 2.5.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& value) {
    return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The CPU figure is cumulative, so the cost of a period is the difference between two samples:
// 1.20 s at the start of writing and 4.20 s at its end mean 3.00 s spent in between.
void print_sample(const std::string& when, double elapsed) {
  std::cout << fmt::format("{:<16} t={:6.1f} s  CPU {:7.2f} s  resident {:6.1f} MB\n", when,
                           elapsed, cpu_seconds(), static_cast<double>(status_kb("VmRSS")) / 1024.0)
            << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("log streaming benchmark");
  std::string engine_file;
  std::string cloud_url;
  std::string channel_url;
  std::string work_dir;
  std::vector<std::string> programs;
  // These lengths are only waited out by the clock; nothing here detects when the containers
  // really write. They have to agree with the containers' own schedule, or the samples fall in the
  // wrong period.
  double lead = 10;
  double seconds = 300;
  double drain = 10;
  app.add_option("engine", engine_file, "engine.json of scripts/test-engine.sh")->required();
  app.add_option("cloud", cloud_url, "the stand-in cloud's base URL")->required();
  app.add_option("channels", channel_url, "ws:// base URL of the log channels")->required();
  app.add_option("work", work_dir, "holds the configuration file and the positions")->required();
  app.add_option("--programs", programs, "the programs, named as their containers")
      ->delimiter(',')
      ->required();
  app.add_option("--lead", lead, "seconds until the containers start writing");
  app.add_option("--seconds", seconds, "seconds the containers write");
  app.add_option("--drain", drain, "seconds to run on after they stopped");
  CLI11_PARSE(app, argc, argv);
  logging::install(constants::LogLevel::Info);

  const auto engine_description = testkit::read_engine_description(engine_file);
  const std::filesystem::path work(work_dir);
  std::filesystem::create_directories(work / "config");
  std::filesystem::create_directories(work / "programs");
  // The temporary stream closes at the end of this statement, so the file is complete before
  // anything below is given its path.
  std::ofstream(work / "config/default.yml") << "agent_id: bench-agent\nagent_secret: bench\n";

  settings::AgentSettings settings;
  settings.endpoints.api_base_url = cloud_url;
  settings.paths.config_file = work / "config/default.yml";
  settings.paths.docker_socket = engine_description.socket;
  settings.paths.programs_dir = work / "programs";
  const auto positions_dir = settings::log_positions_dir(settings.paths);
  std::filesystem::create_directories(positions_dir);
  // Set up after the directory is created and before any tailing can save a position, so no rename
  // is missed.
  RenameCounter position_writes(positions_dir);

  net::io_context io;
  // Separate from `io`, so that work handed to it does not hold up the network loop; with one
  // thread, its jobs run one after another.
  net::thread_pool blocking(1);
  const network::transport::Transport transport{
      .tls = network::tls::make_client_context(network::tls::ca_locations_from(
          std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"))),
      .proxies = std::make_shared<const network::proxy::ProxySettings>()};
  auto api = std::make_shared<api::AgentApi>(settings, blocking.get_executor(), transport);
  runtime::SystemClock clock;

  std::vector<ChannelGrant> grants;
  for (const auto& program : programs) {
    const auto name = channel_manager::manager::program_log_channel_name(program);
    grants.push_back({.url = channel_url + "/" + name,
                      .channel_name = name,
                      .channel_type = {.type = "program-log-channel", .program_id = program}});
  }
  auto owned = std::make_unique<channel_manager::manager::WebSocketChannelManager>(
      channel_manager::manager::ChannelManagerContext{
          .channel_api = std::make_shared<FixedGrants>(std::move(grants)),
          .transport = transport,
          .clock = &clock,
          .positions_dir = positions_dir,
          .blocking = blocking.get_executor(),
          .timings = settings.timings},
      io.get_executor());
  // Taken before ownership moves on, so that `initialize` can be called directly on the manager
  // rather than through the shared handle.
  auto& manager = *owned;
  const auto channels = channel_manager::manager::share(std::move(owned));
  // One flag object goes to the manager, to the shared state and to the supervisor, so a change
  // made by one is visible to the others.
  const auto flag = std::make_shared<runtime::AsyncMutex<bool>>(true);
  // Finishes on this thread before the agent's thread exists, so the supervisor starts with its
  // channels already open.
  if (const auto opened = testkit::run_task(io, manager.initialize(flag)); !opened) {
    std::cerr << "the log channels did not open: "
              << channel_manager::errors::debug_string(opened.error()) << "\n";
    return 1;
  }
  // An `io_context` that has stopped or run out of work stays stopped; without this, `io.run()`
  // below would return at once and the agent would do nothing.
  io.restart();

  const auto engine = deploy::engine_client::socket_engine_factory(
      settings.paths.docker_socket, settings.timings.engine_request_limit);
  const auto mode = std::make_shared<runtime::AsyncMutex<cc::cc_global::ConnectionMode>>(
      cc::cc_global::ConnectionMode::Online);
  const cc::cc_global::Shared shared{.settings = settings,
                                     .clock = clock,
                                     .executor = io.get_executor(),
                                     .blocking = blocking.get_executor(),
                                     .transport = transport,
                                     .engine = engine,
                                     .api = *api,
                                     .connection_mode = mode,
                                     .channels = channels,
                                     .program_logs_current = flag};
  // The lambda keeps its own copy of `shared`, so it can be called again for a restart, each time
  // with a new shutdown receiver.
  cc::logs_supervisor::ProgramLogsStarter start =
      [shared](cc::program_logs::ShutdownReceiver shutdown) {
        return cc::logs_supervisor::send_program_logs(std::move(shutdown), shared);
      };
  // This only queues the supervisor; it begins when the agent thread calls `io.run()`. Its result
  // is discarded.
  net::co_spawn(net::make_strand(io),
                cc::logs_supervisor::supervise_program_logs(
                    clock, {.restart_spacing = settings.timings.logs_restart_spacing}, mode, flag,
                    std::move(start)),
                net::detached);
  // The agent's own I/O runs on one thread, as in production; this thread only samples.
  std::thread agent([&] { io.run(); });

  using Seconds = std::chrono::duration<double>;
  // Time zero of all samples. Setup lies before it, yet its CPU time is still part of the first
  // sample.
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return Seconds(std::chrono::steady_clock::now() - started).count(); };
  // Takes a point on the run's time line, not a length, so the time spent printing does not shift
  // later samples. With the defaults the wakes are at 10, 160, 310 and 320 s.
  const auto sleep_until = [&](double at) {
    std::this_thread::sleep_until(
        started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(at)));
  };
  print_sample("setup done", elapsed());
  sleep_until(lead);
  // Read before printing, as is the count at the end, to keep the window close to `seconds` long.
  // Saves made during the lead are subtracted this way.
  const long writes_before = position_writes.count();
  print_sample("writing starts", elapsed());
  sleep_until(lead + seconds / 2);
  print_sample("halfway", elapsed());
  sleep_until(lead + seconds);
  const long writes_during = position_writes.count() - writes_before;
  print_sample("writing ends", elapsed());
  sleep_until(lead + seconds + drain);
  print_sample("after the drain", elapsed());
  // The rates divide by the requested length, not a measured one: 600 writes in 300 s by 20
  // programs print as 2.00/s and 0.100/s per program. `--programs` is required, so the last
  // divisor is not zero.
  std::cout << fmt::format(
      "position file writes while writing: {} in {:.0f} s, {:.2f}/s ({:.3f}/s per program)\n",
      writes_during, seconds, static_cast<double>(writes_during) / seconds,
      static_cast<double>(writes_during) / seconds / static_cast<double>(programs.size()));
  // The peak is not reset in this benchmark, so it includes setup. The explicit flush matters
  // because `_Exit` does not flush the streams.
  std::cout << fmt::format("peak resident over the run: {:.1f} MB\n",
                           static_cast<double>(status_kb("VmHWM")) / 1024.0)
            << std::flush;
  // The tasks never end by themselves; the process ends with them still running.
  std::_Exit(0);
}
