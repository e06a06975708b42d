/*
 * Opens a WebSocket for each granted log channel, keeps the connections in a registry and writes
 * log lines to them. Apart from has_channel, a public call moves its arguments into a coroutine of
 * Shared, spawns it on the strand and awaits the result. Grants flow from the channel API through
 * add and open into the registry; sends find a channel there by program id and write under its
 * writer lock. The background tasks share this registry and start with the first initialize. A
 * caller keeps the manager alive until its call completes.
 */
#include "channel_manager/manager.hpp"

#include <algorithm>
#include <functional>
#include <span>
#include <utility>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "channel_manager/positions.hpp"
#include "channel_manager/registry.hpp"
#include "channel_manager/sockets.hpp"
#include "channel_manager/sweeps.hpp"
#include "parts/log_payload.hpp"
#include "parts/logging.hpp"
#include "parts/runtime.hpp"
#include "parts/runtime/notice.hpp"

namespace vendari::channel_manager::manager {

std::string program_log_channel_name(std::string_view program_id) {
  return fmt::format("program-log-channel-{}", program_id);
}

namespace {

using errors::ChannelProviderErrKind;
using parts::logging::printable;
using sockets::SharedSocket;
using sockets::Socket;

// The logger is made on the first call and kept for the life of the process; handing out a
// reference spares a reference count change per log line.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = parts::logging::module_logger("vendari::channel_manager::manager");
  return instance;
}

// Matched exactly against a grant's type in add. The prefix in program_log_channel_name is a
// literal of its own, so a change here does not reach it.
constexpr std::string_view kProgramLogChannel = "program-log-channel";
constexpr std::size_t kChunk = 100;

// Builds the error side of a ChannelResult. The open coroutine has another result type and so
// builds its errors itself.
ChannelResult failure(ChannelProviderErrKind kind, std::string text) {
  return ChannelResult(tl::unexpect, ChannelProviderErr{.kind = kind, .text = std::move(text)});
}

}  // namespace

class WebSocketChannelManager::Shared {
 public:
  // Members are built in the order they are declared, not as listed here: strand has to stay
  // declared before arrivals, which is built from it.
  Shared(ChannelManagerContext manager_context, net::any_io_executor executor)
      : context(std::move(manager_context)),
        strand(net::make_strand(std::move(executor))),
        arrivals(strand) {}

  // `self` is the owner of this same object; it is passed in so that the refresh task can share
  // ownership, which a bare `this` could not give.
  net::awaitable<ChannelResult> initialize(std::shared_ptr<Shared> self,
                                           runtime::SharedFlag program_logs_current);
  net::awaitable<ChannelResult> update(runtime::SharedFlag program_logs_current);
  net::awaitable<ChannelResult> add(ChannelGrant grant, runtime::SharedFlag program_logs_current);
  // `channel_name`, when given, names the channel in the line that says it ended.
  net::awaitable<tl::expected<parts::network::websocket::ConnectionPtr, ChannelProviderErr>> open(
      std::string url, std::string channel_name);
  net::awaitable<ChannelResult> send_log(std::string program_id, std::string log_text,
                                         std::string time);
  net::awaitable<ChannelResult> send_batch(std::string program_id,
                                           std::vector<std::string> messages);

  // Static, so that the coroutine frame owns the state through its parameter rather than reaching
  // it through an unowned `this`.
  static net::awaitable<void> refresh_channels(std::shared_ptr<Shared> shared,
                                               runtime::SharedFlag program_logs_current);

  // The clock in here is a plain pointer, so it has to outlive the tasks as well as the manager.
  ChannelManagerContext context;
  net::strand<net::any_io_executor> strand;
  std::shared_ptr<registry::ChannelRegistry> channels =
      std::make_shared<registry::ChannelRegistry>();
  runtime::Notice arrivals;    // a frame was queued on a channel, or a channel's reading ended
  bool tasks_started = false;  // on the strand only
};

WebSocketChannelManager::WebSocketChannelManager(ChannelManagerContext context,
                                                 net::any_io_executor executor)
    : shared_(std::make_shared<Shared>(std::move(context), std::move(executor))) {}

// Each public operation runs on the manager's strand, where its connections live, and resumes
// its caller on the caller's own executor.

net::awaitable<ChannelResult> WebSocketChannelManager::initialize(
    runtime::SharedFlag program_logs_current) {
  // Named first: see the note on temporaries in parts/net.hpp.
  auto task = shared_->initialize(shared_, std::move(program_logs_current));
  co_return co_await net::co_spawn(shared_->strand, std::move(task), net::use_awaitable);
}

net::awaitable<ChannelResult> WebSocketChannelManager::update_managed_channels(
    runtime::SharedFlag program_logs_current) {
  auto task = shared_->update(std::move(program_logs_current));
  co_return co_await net::co_spawn(shared_->strand, std::move(task), net::use_awaitable);
}

net::awaitable<ChannelResult> WebSocketChannelManager::add_managed_channel(
    ChannelGrant grant, runtime::SharedFlag program_logs_current) {
  auto task = shared_->add(std::move(grant), std::move(program_logs_current));
  co_return co_await net::co_spawn(shared_->strand, std::move(task), net::use_awaitable);
}

net::awaitable<tl::expected<parts::network::websocket::ConnectionPtr, ChannelProviderErr>>
WebSocketChannelManager::get_web_socket(std::string url) {
  // The empty name means that no line is logged when this connection ends; the connection is not
  // entered in the registry either.
  auto task = shared_->open(std::move(url), "");
  co_return co_await net::co_spawn(shared_->strand, std::move(task), net::use_awaitable);
}

net::awaitable<ChannelResult> WebSocketChannelManager::send_program_log(std::string program_id,
                                                                        std::string log_text,
                                                                        std::string time) {
  auto task = shared_->send_log(std::move(program_id), std::move(log_text), std::move(time));
  co_return co_await net::co_spawn(shared_->strand, std::move(task), net::use_awaitable);
}

net::awaitable<ChannelResult> WebSocketChannelManager::send_program_batch_logs(
    std::string program_id, std::vector<std::string> messages) {
  auto task = shared_->send_batch(std::move(program_id), std::move(messages));
  co_return co_await net::co_spawn(shared_->strand, std::move(task), net::use_awaitable);
}

net::awaitable<bool> WebSocketChannelManager::has_channel(std::string channel_name) {
  // Only the map is read, under its lock; no connection is touched.
  co_return co_await shared_->channels->contains(std::move(channel_name));
}

net::awaitable<ChannelResult> WebSocketChannelManager::Shared::initialize(
    std::shared_ptr<Shared> self, runtime::SharedFlag program_logs_current) {
  ChannelResult result;
  const auto grants = co_await context.channel_api->get_channel_grants();
  if (!grants) {
    result = failure(ChannelProviderErrKind::NoGrants, "No channel grants found.");
  } else {
    for (const auto& grant : *grants) {
      // A name granted twice keeps the later channel.
      auto added = co_await add(grant, program_logs_current);
      // Only the first failure is kept, as `result` is false from then on. If the second and third
      // of four grants fail, the second's error is returned and the fourth is still opened.
      if (!added && result) result = std::move(added);
    }
  }
  // Started even when the grants did not come: the refresh then picks them up later.
  if (!tasks_started) {
    // Set before the spawns and never cleared, so a repeated initialize opens the grants again but
    // adds no second set of tasks.
    tasks_started = true;
    // Both sweeps take this by value, so each has its own copy once this coroutine's frame is
    // gone.
    const sweeps::SweepContext sweep_context{.channels = channels,
                                             .arrivals = arrivals,
                                             .clock = context.clock,
                                             .positions_dir = context.positions_dir,
                                             .blocking = context.blocking,
                                             .timings = context.timings};
    // The tasks are not awaited: what one of them throws goes to its completion handler, not to
    // the caller of initialize.
    net::co_spawn(strand, sweeps::keep_alive_sweeps(sweep_context),
                  runtime::log_if_thrown("channel keep-alive"));
    // The task now co-owns the state, which keeps it alive while the refresh runs. Both arguments
    // can be moved because this is their last use here.
    net::co_spawn(strand, refresh_channels(std::move(self), std::move(program_logs_current)),
                  runtime::log_if_thrown("channel refresh"));
    net::co_spawn(strand, sweeps::message_sweeps(sweep_context),
                  runtime::log_if_thrown("channel messages"));
  }
  co_return result;
}

// Skips names that the registry already holds, so of a name granted twice the first that opens
// stays, where initialize keeps the later. Nothing is closed here: a channel whose grant has gone
// stays open.
net::awaitable<ChannelResult> WebSocketChannelManager::Shared::update(
    runtime::SharedFlag program_logs_current) {
  const auto grants = co_await context.channel_api->get_channel_grants();
  if (!grants) co_return failure(ChannelProviderErrKind::NoGrants, "No channel grants found.");
  ChannelResult result;
  for (const auto& grant : *grants) {
    // An open channel is never replaced or compared, whatever its grant says now.
    if (co_await channels->contains(grant.channel_name)) continue;
    logger()->info("New channel with name {} discovered. Adding to managed list.",
                   printable(grant.channel_name));
    // A failing grant waits for the next refresh; the ones after it are opened now.
    auto added = co_await add(grant, program_logs_current);
    if (!added && result) result = std::move(added);
  }
  co_return result;
}

net::awaitable<ChannelResult> WebSocketChannelManager::Shared::add(
    ChannelGrant grant, runtime::SharedFlag program_logs_current) {
  // Checked before any connection is made; the error's text is the unknown type itself.
  if (grant.channel_type.type != kProgramLogChannel) {
    co_return failure(ChannelProviderErrKind::UnknownWebSocketTypeReturned,
                      std::move(grant.channel_type.type));
  }
  // Opened before the map is taken: a slow or silent peer keeps nobody else waiting.
  auto connection = co_await open(grant.url, grant.channel_name);
  // Returning here leaves the registry and the flag untouched, so a channel already open under
  // this name goes on working.
  if (!connection) co_return ChannelResult(tl::unexpect, std::move(connection.error()));
  auto socket =
      std::make_shared<Socket>(std::move(*connection), std::move(grant.channel_type.program_id));
  co_await channels->keep(std::move(grant.channel_name), std::move(socket));
  // Cleared only after the registry holds the channel, so whoever sees false and looks the channel
  // up can find it. The flag's lock is held until the coroutine returns.
  auto current = co_await program_logs_current->lock();
  *current = false;
  co_return ChannelResult();
}

net::awaitable<tl::expected<parts::network::websocket::ConnectionPtr, ChannelProviderErr>>
WebSocketChannelManager::Shared::open(std::string url, std::string channel_name) {
  using Result = tl::expected<parts::network::websocket::ConnectionPtr, ChannelProviderErr>;
  // The parsed result is a view into `url`, which therefore must be neither moved nor changed
  // before the connection is open; as a by-value parameter it lives in the coroutine frame across
  // the wait. A string without a scheme fails here.
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    // A malformed URL is reported with the same error kind as a failed connection; only the text
    // tells them apart.
    co_return Result(tl::unexpect, ChannelProviderErr{ChannelProviderErrKind::WebSocketConnErr,
                                                      parsed.error().message()});
  }
  // The message sweep takes one frame per channel and sweep; a busy peer waits for it.
  parts::network::websocket::Options options{.all_kinds = true,
                                             .write_limit = context.timings.channel_write_limit,
                                             .on_frame = [notice = arrivals] { notice.notify(); }};
  if (!channel_name.empty()) {
    // The callback can run long after this coroutine has ended, so it owns its copy of the name,
    // made printable once here.
    options.on_end = [name = printable(channel_name)](const std::string& reason) {
      logger()->info("Channel '{}' ended: {}", name, reason);
    };
  }
  auto connection = co_await parts::network::websocket::open(
      context.transport, *parsed, context.timings.channel_open_limit, std::move(options));
  if (!connection) {
    co_return Result(tl::unexpect, ChannelProviderErr{ChannelProviderErrKind::WebSocketConnErr,
                                                      std::move(connection.error())});
  }
  co_return std::move(*connection);
}

net::awaitable<ChannelResult> WebSocketChannelManager::Shared::send_log(std::string program_id,
                                                                        std::string log_text,
                                                                        std::string time) {
  const auto& positions_dir = context.positions_dir;
  // The map is held only for the look-up: the writing below keeps just the one channel.
  // Named first: see the note on temporaries in parts/net.hpp.
  auto wanted = program_id;
  const SharedSocket socket = co_await channels->channel_of(std::move(wanted));
  if (socket) {
    // Checked before the writer lock is taken. A time that does not parse ends the call with
    // nothing written and the stored position unchanged.
    const auto payload = parts::log_payload::create_payload(log_text, time);
    if (!payload) {
      co_return failure(ChannelProviderErrKind::CannotSendMsgErr,
                        "the line's time is not an RFC 3339 date-time");
    }
    std::string message = payload->dump();
    // The strand alone does not keep writes apart: while one coroutine waits inside a write,
    // another can run and start its own on the same connection.
    auto writing = co_await socket->writing.lock();
    // A value here is the reason for the failure; an empty optional means that the text was
    // written.
    const auto failed = co_await socket->stream->send_text(std::move(message));
    // Released before the position file is touched, so other writers on this channel do not wait
    // for the disk.
    writing.unlock();
    logger()->debug("sent PROGRAM_LOG: {} with the timestamp: {}", printable(log_text),
                    printable(time));
    if (failed) {
      co_await positions::update_log_position(context.blocking, positions_dir, program_id, time);
      co_return failure(ChannelProviderErrKind::CannotSendMsgErr, *failed);
    }
    co_return ChannelResult();
  }
  // The position is moved first because the failure below moves `program_id` away; here it is
  // still copied.
  co_await positions::update_log_position(context.blocking, positions_dir, program_id, time);
  co_return failure(ChannelProviderErrKind::NoChannelFound, std::move(program_id));
}

// Unlike send_log, this leaves the stored position alone on failure, so the caller has to deal
// with messages that did not go out. An empty batch succeeds if the program has a channel.
net::awaitable<ChannelResult> WebSocketChannelManager::Shared::send_batch(
    std::string program_id, std::vector<std::string> messages) {
  auto wanted = program_id;
  const SharedSocket socket = co_await channels->channel_of(std::move(wanted));
  if (socket) {
    // Held across all chunks and the pauses between them, so no single line gets in between. A
    // keep-alive sweep that comes meanwhile cannot send its ping and counts it as unanswered.
    auto writing = co_await socket->writing.lock();
    std::optional<std::string> failed;
    // A view of the strings that this coroutine owns: `messages` must not change while chunks are
    // being sent.
    const std::span<const std::string> all(messages);
    // With 250 messages, start takes the values 0, 100 and 200 and the chunks hold 100, 100 and
    // 50; at 300 the loop ends. A failed chunk ends it earlier.
    for (std::size_t start = 0; start < all.size() && !failed; start += kChunk) {
      // Each chunk within the connection's write limit, so a peer that stops reading holds
      // the channel, and the caller's lock on the manager, no longer than that.
      const auto chunk = all.subspan(start, std::min(kChunk, all.size() - start));
      failed = co_await socket->stream->send_texts(chunk);
      // The last chunk is followed by a pause too, with the writer lock still held; a failed one
      // is not.
      if (!failed) co_await context.clock->sleep_for(context.timings.channel_chunk_pause);
    }
    writing.unlock();
    logger()->debug("Sent {} logs for batching.", messages.size());
    if (failed) co_return failure(ChannelProviderErrKind::CannotSendMsgErr, *failed);
    co_return ChannelResult();
  }
  co_return failure(ChannelProviderErrKind::NoChannelFound, std::move(program_id));
}

net::awaitable<void> WebSocketChannelManager::Shared::refresh_channels(
    std::shared_ptr<Shared> shared, runtime::SharedFlag program_logs_current) {
  // The refresh works on the shared state directly, so it never waits for the users of the
  // shared manager; `every` runs one tick at a time.
  std::function<net::awaitable<void>()> tick = [shared,
                                                program_logs_current]() -> net::awaitable<void> {
    // A failure is only logged, as the next tick asks for the grants again. The captures live in
    // the closure and not in this coroutine's frame, so the closure has to outlive each tick.
    const auto updated = co_await shared->update(program_logs_current);
    if (!updated) {
      logger()->debug("Failed to update managed channels: {}", errors::to_string(updated.error()));
    }
  };
  co_await runtime::every(*shared->context.clock, shared->context.timings.channel_refresh_period,
                          std::move(tick));
}

}  // namespace vendari::channel_manager::manager
