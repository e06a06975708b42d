#include "parts/cc/program_logs.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "parts/deploy/docker_manager.hpp"
#include "parts/deploy/engine_api.hpp"
#include "parts/deploy/log_stream.hpp"
#include "parts/log_payload.hpp"
#include "parts/log_positions.hpp"
#include "parts/logging.hpp"
#include "parts/runtime/async_mutex.hpp"
#include "parts/runtime/notice.hpp"
#include "parts/text/encoding.hpp"

namespace vendari::parts::cc::program_logs {
namespace {

using namespace net::experimental::awaitable_operators;
using deploy::log_stream::LogSource;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::cc::program_logs");
  return instance;
}

constexpr std::size_t kBatchLimit = 100;
constexpr std::int64_t kMicrosecondsPerSecond = 1'000'000;
// A resumed log is requested from a minute before the stored position; the position itself then
// drops the lines that were delivered.
constexpr std::int64_t kBacktrackSeconds = 60;

// Whole seconds of a stored position; a text that is no number counts as 0.
std::int64_t position_seconds(std::string_view position) {
  if (!position.empty() && position.front() == '+') position.remove_prefix(1);
  std::int64_t microseconds = 0;
  const char* const end = position.data() + position.size();
  const auto [stop, error] = std::from_chars(position.data(), end, microseconds);
  if (error != std::errc() || stop != end) return 0;
  return microseconds / kMicrosecondsPerSecond;
}

net::awaitable<bool> cancelled() {
  const auto state = co_await net::this_coro::cancellation_state;
  co_return state.cancelled() != net::cancellation_type::none;
}

// One program's tailing: a reader that follows the log into the batch, and a timer that sends
// the batch once it has waited a batch period. Both run on the tailing task's strand, so the
// batch needs no lock; sends go out one at a time, in order, so the position only moves forward.
class Tailing {
 public:
  Tailing(std::string program_id, cc_global::Shared shared,
          std::unique_ptr<deploy::engine_client::EngineClient> engine)
      : program_id_(std::move(program_id)),
        shared_(shared),
        timings_(shared.settings.timings),
        positions_dir_(settings::log_positions_dir(shared.settings.paths)),
        clock_(shared.clock),
        engine_(std::move(engine)),
        last_flush_(clock_.steady_now()) {}

  // Requests the log, reads it to its end or its failure, and starts over: at once after a
  // failure, once the container runs again after an end.
  net::awaitable<void> follow() {
    for (;;) {
      const auto stored = co_await stored_position();
      std::int64_t since = 0;
      if (stored) {
        const auto seconds = position_seconds(*stored);
        logger()->debug("Backtracking logs for program_id: {} with the position timestamp: {}",
                        logging::printable(program_id_), seconds);
        co_await clock_.sleep_for(timings_.log_backtrack_pause);
        since = seconds - kBacktrackSeconds;
      }
      // Named first: see the note on temporaries in parts/net.hpp.
      auto name = program_id_;
      auto stream = co_await deploy::engine_api::follow_logs(*engine_, std::move(name), since);
      if (!stream) {
        co_await after_failure(stream.error(), stored.has_value());
        continue;
      }
      batch_ = {};
      last_flush_ = clock_.steady_now();
      auto failure = co_await read(*stream, stored);
      if (failure) {
        // The lines of the dropped batch come again: the position has not moved past them.
        batch_ = {};
        co_await after_failure(*failure, stored.has_value());
        continue;
      }
      co_await flush();
      co_await wait_until_running();
    }
  }

  // Sends a batch that has waited a whole period without filling up. With no line waiting, it
  // sleeps until one comes rather than waking every period to find none.
  net::awaitable<void> flush_when_due() {
    const auto period = timings_.log_batch_period;
    // Named first: see the note on temporaries in parts/net.hpp.
    const auto executor = co_await net::this_coro::executor;
    line_added_.emplace(executor);
    for (;;) {
      if (batch_.messages.empty()) {
        co_await line_added_->wait();
        continue;
      }
      const auto due = last_flush_ + period;
      if (clock_.steady_now() < due) {
        co_await clock_.sleep_until(due);
      } else {
        co_await flush();
      }
    }
  }

 private:
  struct Batch {
    std::vector<std::string> messages;
    std::string last_time;  // the time prefix of the last line in it
  };

  net::awaitable<std::optional<std::string>> stored_position() {
    auto load = [dir = positions_dir_, id = program_id_] {
      return log_positions::LogPositions::load(dir, id)
          .value_or(log_positions::LogPositions{})
          .get_timestamp(id);
    };
    co_return co_await runtime::run_blocking(shared_.blocking, std::move(load));
  }

  // The stream's failure, or nothing once it has ended cleanly.
  net::awaitable<std::optional<deploy::engine_client::EngineError>> read(
      deploy::log_stream::LogStream& stream, const std::optional<std::string>& stored) {
    for (;;) {
      auto item = co_await stream.next();
      if (!item) co_return std::move(item.error());
      if (!*item) co_return std::nullopt;
      if ((*item)->source != LogSource::Stdout && (*item)->source != LogSource::Stderr) continue;
      // Named first: see the note on temporaries in parts/net.hpp.
      auto line = text::encoding::to_utf8_lossy((*item)->bytes);
      co_await take_line(std::move(line), stored);
    }
  }

  net::awaitable<void> take_line(std::string line, const std::optional<std::string>& stored) {
    const auto blank = line.find(' ');
    if (blank == std::string::npos) co_return;
    std::string time = line.substr(0, blank);
    if (stored && !log_positions::is_log_after_last_timestamp(time, *stored)) co_return;
    logger()->debug("Sent for batching: {}", logging::printable(line));
    const auto payload =
        log_payload::create_payload(std::string_view(line).substr(blank + 1), time);
    if (!payload) {
      // The engine stamps every line it was asked to; anything else is not a line of the log.
      logger()->debug("Dropped a log line whose time is not RFC 3339: {}",
                      logging::printable(line));
      co_return;
    }
    batch_.messages.push_back(payload->dump());
    batch_.last_time = std::move(time);
    if (batch_.messages.size() == 1 && line_added_) line_added_->notify();
    if (batch_.messages.size() >= kBatchLimit ||
        clock_.steady_now() - last_flush_ >= timings_.log_batch_period) {
      co_await flush();
    }
  }

  // Hands the batch to the channel and, once it was written, moves the stored position to its
  // last line. A batch that was not written leaves the position, so its lines come again.
  net::awaitable<void> flush() {
    if (batch_.messages.empty()) co_return;
    Batch out = std::exchange(batch_, {});
    last_flush_ = clock_.steady_now();
    auto turn = co_await sending_.lock();
    const auto outcome =
        co_await send_batch_logs(program_id_, std::move(out.messages), shared_.channels);
    if (outcome == BatchOutcome::Written) {
      auto advance = [dir = positions_dir_, id = program_id_, time = out.last_time] {
        (void)log_positions::advance_log_position(dir, id, time);
      };
      co_await runtime::run_blocking(shared_.blocking, std::move(advance));
    }
    if (outcome != BatchOutcome::NoChannel) {
      co_await clock_.sleep_for(timings_.log_batch_pause);
    }
    last_flush_ = clock_.steady_now();
  }

  net::awaitable<void> after_failure(const deploy::engine_client::EngineError& error,
                                     bool backtracks) {
    // A cancelled read fails too; that is the task ending, not the log.
    const bool ending = co_await cancelled();
    if (ending) co_return;
    logger()->debug("Error fetching logs: {}", deploy::engine_client::to_string(error));
    // With a stored position the next request waits its backtrack pause; without one a request
    // that fails at once would be repeated at once, for ever.
    if (!backtracks) co_await clock_.sleep_for(timings_.stopped_container_recheck);
  }

  // A stopped container may be started again, by the engine's restart policy or by hand. A pause
  // before each look, ended by the first look that finds it running: not a rhythm for
  // `runtime::every()`.
  net::awaitable<void> wait_until_running() {
    for (;;) {
      co_await clock_.sleep_for(timings_.stopped_container_recheck);
      // Named first: see the note on temporaries in parts/net.hpp.
      auto name = program_id_;
      const auto inspection =
          co_await deploy::engine_api::inspect_container(*engine_, std::move(name));
      if (inspection && inspection->running) co_return;
    }
  }

  const std::string program_id_;
  const cc_global::Shared shared_;
  const settings::Timings& timings_;
  const std::filesystem::path positions_dir_;
  runtime::Clock& clock_;
  const std::unique_ptr<deploy::engine_client::EngineClient> engine_;
  Batch batch_;
  runtime::Clock::SteadyTime last_flush_;
  // Held from a batch's send through its pause and position update.
  runtime::AsyncMutex<std::monostate> sending_;
  // Wakes `flush_when_due` for the first line of a batch; set once it runs.
  std::optional<runtime::Notice> line_added_;
};

}  // namespace

net::awaitable<void> start_program_logs(ShutdownReceiver shutdown, cc_global::Shared shared) {
  logger()->info("Starting fetching and sending program logs for any active program channels.");
  {
    const auto engine = shared.engine();
    const auto containers = co_await deploy::docker_manager::list_program_containers(*engine);
    if (!containers) {
      logger()->error("Could not list the containers, so didn't start program logging: {}",
                      deploy::engine_client::to_string(containers.error()));
      co_return;
    }
    const auto programs = co_await shared.api.get_device_programs();
    if (!programs) {
      logger()->error("Could not get remote state, so didn't start program logging.");
      co_return;
    }
    for (const auto& program : programs->programs) {
      if (!containers->contains(program.id)) continue;
      net::co_spawn(net::make_strand(shared.executor),
                    run_tailing_task(program.id, shutdown, shared),
                    runtime::log_if_thrown("tailing of " + logging::printable(program.id)));
    }
  }
  for (;;) {
    // Not in the loop's condition: see the note at WatchReceiver::changed.
    const bool changed = co_await shutdown.changed();
    if (!changed) break;
    if (shutdown.borrow()) {
      logger()->debug("Shutdown signal received for program logs, exiting.");
      break;
    }
  }
  logger()->info("Stopped fetching and sending program logs.");
}

net::awaitable<void> run_tailing_task(std::string program_id, ShutdownReceiver shutdown,
                                      cc_global::Shared shared) {
  // Named first: see the note on temporaries in parts/net.hpp.
  auto tailing = tail_logs(std::move(program_id), shared);
  auto stop = shutdown.changed();
  const auto ended = co_await (std::move(tailing) || std::move(stop));
  if (ended.index() == 1 && shutdown.borrow()) {
    logger()->debug("Cancellation signal received for program logs.");
  }
}

net::awaitable<void> tail_logs(std::string program_id, cc_global::Shared shared) {
  auto engine = shared.engine();
  // Named first: see the note on temporaries in parts/net.hpp.
  auto name = program_id;
  const auto inspection = co_await deploy::engine_api::inspect_container(*engine, std::move(name));
  if (!inspection || !inspection->running) co_return;
  Tailing tailing(std::move(program_id), shared, std::move(engine));
  co_await (tailing.follow() || tailing.flush_when_due());
}

net::awaitable<BatchOutcome> send_batch_logs(std::string program_id,
                                             std::vector<std::string> messages,
                                             SharedChannelManager channels) {
  auto manager = co_await channels->lock();
  // Named first: see the note on temporaries in parts/net.hpp.
  auto channel_name = channel_manager::manager::program_log_channel_name(program_id);
  const bool found = co_await (*manager)->has_channel(std::move(channel_name));
  if (!found) co_return BatchOutcome::NoChannel;
  auto id = program_id;
  const auto sent =
      co_await (*manager)->send_program_batch_logs(std::move(id), std::move(messages));
  if (!sent) {
    logger()->debug("Failed to send batch logs for program_id: {}, Error: {}",
                    logging::printable(program_id),
                    channel_manager::errors::debug_string(sent.error()));
    co_return BatchOutcome::Failed;
  }
  co_return BatchOutcome::Written;
}

}  // namespace vendari::parts::cc::program_logs
