#include "channel_manager/manager.hpp"

#include <algorithm>
#include <functional>
#include <span>
#include <utility>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "parts/log_payload.hpp"
#include "parts/log_positions.hpp"
#include "parts/logging.hpp"
#include "parts/runtime.hpp"
#include "parts/runtime/notice.hpp"

namespace vendari::channel_manager::manager {
namespace {

struct KindWords {
  std::string_view name;
  std::string_view display;  // the pattern around the error's text
};

KindWords words_of(ChannelProviderErrKind kind) {
  switch (kind) {
    case ChannelProviderErrKind::WebSocketConnErr:
      return {"WebSocketConnErr", "WebSocket connection failed: {}"};
    case ChannelProviderErrKind::UnknownWebSocketTypeReturned:
      return {"UnknownWebSocketTypeReturned", "Unknown type of web socket returned: {}"};
    case ChannelProviderErrKind::CannotSendMsgErr:
      return {"CannotSendMsgErr", "Cannot send message: {}"};
    case ChannelProviderErrKind::NoChannelFound:
      return {"NoChannelFound", "No channel found for the given parameter: {}"};
    case ChannelProviderErrKind::NoGrants:
      return {"NoGrants", "No channel grants: {}"};
    case ChannelProviderErrKind::TimeoutErr:
      return {"TimeoutErr", "Timeout error: {}"};
    case ChannelProviderErrKind::NoAcknowledgmentErr:
      return {"NoAcknowledgmentErr", "No ack received error: {}"};
    case ChannelProviderErrKind::SocketErr:
      return {"SocketErr", "Socket error: {}"};
  }
  return {"SocketErr", "Socket error: {}"};
}

}  // namespace

std::string to_string(const ChannelProviderErr& error) {
  return fmt::format(fmt::runtime(words_of(error.kind).display), error.text);
}

std::string debug_string(const ChannelProviderErr& error) {
  // JSON's string form quotes and escapes the way a reader of the log expects: quotes,
  // backslashes and control characters come out escaped, so the text cannot break the line.
  return fmt::format(
      "{}({})", words_of(error.kind).name,
      nlohmann::json(error.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string program_log_channel_name(std::string_view program_id) {
  return fmt::format("program-log-channel-{}", program_id);
}

net::awaitable<ChannelResult> NoChannels::update_managed_channels(runtime::SharedFlag) {
  co_return ChannelResult();
}

net::awaitable<bool> NoChannels::has_channel(std::string) {
  co_return false;
}

namespace {

ChannelResult no_channel_for(std::string program_id) {
  return ChannelResult(tl::unexpect,
                       ChannelProviderErr{.kind = ChannelProviderErrKind::NoChannelFound,
                                          .text = std::move(program_id)});
}

}  // namespace

net::awaitable<ChannelResult> NoChannels::send_program_log(std::string program_id, std::string,
                                                           std::string) {
  co_return no_channel_for(std::move(program_id));
}

net::awaitable<ChannelResult> NoChannels::send_program_batch_logs(std::string program_id,
                                                                  std::vector<std::string>) {
  co_return no_channel_for(std::move(program_id));
}

namespace {

using parts::logging::printable;
using sockets::SharedSocket;
using sockets::Socket;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = parts::logging::module_logger("vendari::channel_manager::manager");
  return instance;
}

constexpr std::string_view kProgramLogChannel = "program-log-channel";
constexpr std::size_t kChunk = 100;
constexpr std::uint16_t kPingsBeforeRemoval = 3;

ChannelResult failure(ChannelProviderErrKind kind, std::string text) {
  return ChannelResult(tl::unexpect, ChannelProviderErr{.kind = kind, .text = std::move(text)});
}

// Freezes (true) or unfreezes the program's stored log position. The file is rewritten only when
// the value changes: the cloud answers every line, and rewriting (and flushing) the file for
// each answer would wear out the device's storage and hold up the sweep. A file that cannot be
// read counts as a new record; one that cannot be written is logged. Blocks on the file for a
// moment, without suspending.
void set_refresh_tailing(const std::filesystem::path& positions_dir, const std::string& program_id,
                         bool frozen) {
  // One read-modify-write with the tailing's, so that neither loses the other's change.
  const auto saved = parts::log_positions::modify_log_positions(
      positions_dir, program_id, [frozen](parts::log_positions::LogPositions& positions) {
        if (positions.refresh_tailing == frozen) return false;
        positions.refresh_tailing = frozen;
        return true;
      });
  if (!saved) {
    logger()->debug("Error saving log positions for program {}: {}", printable(program_id),
                    saved.error());
  }
}

}  // namespace

class WebSocketChannelManager::Shared {
 public:
  Shared(ChannelManagerContext manager_context, net::any_io_executor executor)
      : context(std::move(manager_context)),
        strand(net::make_strand(std::move(executor))),
        arrivals(strand) {}

  net::awaitable<ChannelResult> initialize(std::shared_ptr<Shared> self,
                                           runtime::SharedFlag program_logs_current);
  net::awaitable<ChannelResult> update(runtime::SharedFlag program_logs_current);
  net::awaitable<ChannelResult> add(ChannelGrant grant, runtime::SharedFlag program_logs_current);
  // `channel_name`, when given, names the channel in the line that says it ended.
  net::awaitable<tl::expected<parts::network::websocket::ConnectionPtr, ChannelProviderErr>> open(
      std::string url, std::string channel_name);
  // The program's first channel in name order, or nothing; holds the map only for the look.
  net::awaitable<SharedSocket> channel_of(std::string program_id);
  net::awaitable<ChannelResult> send_log(std::string program_id, std::string log_text,
                                         std::string time);
  net::awaitable<ChannelResult> send_batch(std::string program_id,
                                           std::vector<std::string> messages);

  // The three tasks, each holding the shared state.
  static net::awaitable<void> refresh_channels(std::shared_ptr<Shared> shared,
                                               runtime::SharedFlag program_logs_current);
  static net::awaitable<void> keep_alive_sweeps(std::shared_ptr<Shared> shared);
  static net::awaitable<void> message_sweeps(std::shared_ptr<Shared> shared);
  // What a frame from the cloud means for its channel.
  static void take_frame(const ChannelManagerContext& context, const std::string& name,
                         Socket& socket, const parts::network::websocket::Frame& frame);
  // The channels open now, in map order.
  net::awaitable<std::vector<std::pair<std::string, SharedSocket>>> entries() const;
  // Closes the channel and removes it from the map, unless the name was opened anew meanwhile.
  net::awaitable<void> drop(const std::string& name, const SharedSocket& socket) const;

  ChannelManagerContext context;
  net::strand<net::any_io_executor> strand;
  sockets::SharedChannelMap channels = std::make_shared<runtime::AsyncMutex<sockets::ChannelMap>>();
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
  auto channels = co_await shared_->channels->lock();
  co_return channels->contains(channel_name);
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
      if (!added && result) result = std::move(added);
    }
  }
  // Started even when the grants did not come: the refresh then picks them up later.
  if (!tasks_started) {
    tasks_started = true;
    net::co_spawn(strand, keep_alive_sweeps(self), runtime::log_if_thrown("channel keep-alive"));
    net::co_spawn(strand, refresh_channels(self, std::move(program_logs_current)),
                  runtime::log_if_thrown("channel refresh"));
    net::co_spawn(strand, message_sweeps(std::move(self)),
                  runtime::log_if_thrown("channel messages"));
  }
  co_return result;
}

net::awaitable<ChannelResult> WebSocketChannelManager::Shared::update(
    runtime::SharedFlag program_logs_current) {
  const auto grants = co_await context.channel_api->get_channel_grants();
  if (!grants) co_return failure(ChannelProviderErrKind::NoGrants, "No channel grants found.");
  ChannelResult result;
  for (const auto& grant : *grants) {
    {
      // An open channel is never replaced or compared, whatever its grant says now.
      auto open_channels = co_await channels->lock();
      if (open_channels->contains(grant.channel_name)) continue;
    }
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
  if (grant.channel_type.type != kProgramLogChannel) {
    co_return failure(ChannelProviderErrKind::UnknownWebSocketTypeReturned,
                      std::move(grant.channel_type.type));
  }
  // Opened before the map is taken: a slow or silent peer keeps nobody else waiting.
  auto connection = co_await open(grant.url, grant.channel_name);
  if (!connection) co_return ChannelResult(tl::unexpect, std::move(connection.error()));
  auto socket =
      std::make_shared<Socket>(std::move(*connection), std::move(grant.channel_type.program_id));
  {
    auto open_channels = co_await channels->lock();
    const auto [entry, added] = open_channels->try_emplace(grant.channel_name, socket);
    // A write still under way on the replaced channel ends with its connection.
    if (!added) std::exchange(entry->second, socket)->stream->close();
  }
  auto current = co_await program_logs_current->lock();
  *current = false;
  co_return ChannelResult();
}

net::awaitable<tl::expected<parts::network::websocket::ConnectionPtr, ChannelProviderErr>>
WebSocketChannelManager::Shared::open(std::string url, std::string channel_name) {
  using Result = tl::expected<parts::network::websocket::ConnectionPtr, ChannelProviderErr>;
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    co_return Result(tl::unexpect, ChannelProviderErr{ChannelProviderErrKind::WebSocketConnErr,
                                                      parsed.error().message()});
  }
  // The message sweep takes one frame per channel and sweep; a busy peer waits for it.
  parts::network::websocket::Options options{.all_kinds = true,
                                             .write_limit = context.timings.channel_write_limit,
                                             .on_frame = [notice = arrivals] { notice.notify(); }};
  if (!channel_name.empty()) {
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

net::awaitable<SharedSocket> WebSocketChannelManager::Shared::channel_of(std::string program_id) {
  // The program of a channel never changes, so one look under the map finds it.
  auto open_channels = co_await channels->lock();
  for (const auto& [name, socket] : *open_channels) {
    if (socket->program_id == program_id) co_return socket;
  }
  co_return nullptr;
}

net::awaitable<ChannelResult> WebSocketChannelManager::Shared::send_log(std::string program_id,
                                                                        std::string log_text,
                                                                        std::string time) {
  const auto& positions_dir = context.positions_dir;
  // The map is held only for the look-up: the writing below keeps just the one channel.
  // Named first: see the note on temporaries in parts/net.hpp.
  auto wanted = program_id;
  const SharedSocket socket = co_await channel_of(std::move(wanted));
  if (socket) {
    const auto payload = parts::log_payload::create_payload(log_text, time);
    if (!payload) {
      co_return failure(ChannelProviderErrKind::CannotSendMsgErr,
                        "the line's time is not an RFC 3339 date-time");
    }
    std::string message = payload->dump();
    auto writing = co_await socket->writing.lock();
    const auto failed = co_await socket->stream->send_text(std::move(message));
    writing.unlock();
    logger()->debug("sent PROGRAM_LOG: {} with the timestamp: {}", printable(log_text),
                    printable(time));
    if (failed) {
      parts::log_positions::update_log_position(positions_dir, program_id, time);
      co_return failure(ChannelProviderErrKind::CannotSendMsgErr, *failed);
    }
    co_return ChannelResult();
  }
  parts::log_positions::update_log_position(positions_dir, program_id, time);
  co_return failure(ChannelProviderErrKind::NoChannelFound, std::move(program_id));
}

net::awaitable<ChannelResult> WebSocketChannelManager::Shared::send_batch(
    std::string program_id, std::vector<std::string> messages) {
  auto wanted = program_id;
  const SharedSocket socket = co_await channel_of(std::move(wanted));
  if (socket) {
    auto writing = co_await socket->writing.lock();
    std::optional<std::string> failed;
    const std::span<const std::string> all(messages);
    for (std::size_t start = 0; start < all.size() && !failed; start += kChunk) {
      // Each chunk within the connection's write limit, so a peer that stops reading holds
      // the channel, and the caller's lock on the manager, no longer than that.
      const auto chunk = all.subspan(start, std::min(kChunk, all.size() - start));
      failed = co_await socket->stream->send_texts(chunk);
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
    const auto updated = co_await shared->update(program_logs_current);
    if (!updated) {
      logger()->debug("Failed to update managed channels: {}", to_string(updated.error()));
    }
  };
  co_await runtime::every(*shared->context.clock, shared->context.timings.channel_refresh_period,
                          std::move(tick));
}

net::awaitable<std::vector<std::pair<std::string, SharedSocket>>>
WebSocketChannelManager::Shared::entries() const {
  auto open_channels = co_await channels->lock();
  co_return std::vector<std::pair<std::string, SharedSocket>>(open_channels->begin(),
                                                              open_channels->end());
}

net::awaitable<void> WebSocketChannelManager::Shared::drop(const std::string& name,
                                                           const SharedSocket& socket) const {
  socket->stream->close();
  auto open_channels = co_await channels->lock();
  // Only this channel: the name may have been opened anew meanwhile.
  const auto found = open_channels->find(name);
  if (found != open_channels->end() && found->second == socket) open_channels->erase(found);
}

net::awaitable<void> WebSocketChannelManager::Shared::keep_alive_sweeps(
    std::shared_ptr<Shared> shared) {
  const auto& context = shared->context;
  for (;;) {
    logger()->debug("Pinging program channels.");
    co_await context.clock->sleep_for(context.timings.channel_keep_alive_pause);
    // The sweep works on the channels open at its start and holds the map only to look at it
    // and to remove one, never across a ping or a pause.
    const auto channels = co_await shared->entries();

    std::vector<std::pair<std::string, std::uint16_t>> rows;
    for (const auto& [name, socket] : channels) {
      rows.emplace_back(printable(name), socket->pings_in_flight);
    }
    logger()->debug("\n{}", render_channel_table(rows));

    for (const auto& [name, socket] : channels) {
      if (socket->pings_in_flight >= kPingsBeforeRemoval) {
        logger()->debug("Channel '{}' failed to respond after {} pings. Removing it.",
                        printable(name), socket->pings_in_flight);
        co_await shared->drop(name, socket);
        continue;
      }
      const std::uint16_t unanswered = socket->pings_in_flight;
      // Counted before the ping is written: a frame that comes meanwhile answers it.
      ++socket->pings_in_flight;
      if (auto writing = socket->writing.try_lock()) {
        if (const auto failed = co_await socket->stream->ping(); failed) {
          writing->unlock();
          co_await shared->drop(name, socket);
          continue;
        }
      } else {
        // A write under way, perhaps to a peer that stopped reading: this sweep does not wait
        // for it, and the ping it could not send counts as one left unanswered.
        logger()->debug("Channel '{}' is busy writing; its ping counts as unanswered.",
                        printable(name));
      }
      if (unanswered > 0) {
        // The channel is late: the position stays where it was until the channel answers, so
        // a restarted tailing sends the lines of the gap again.
        set_refresh_tailing(context.positions_dir, socket->program_id, true);
        logger()->debug("Instructed to re-position the logs for program_id {}",
                        printable(socket->program_id));
        co_await context.clock->sleep_for(context.timings.channel_unanswered_ping_pause);
      }
    }
  }
}

net::awaitable<void> WebSocketChannelManager::Shared::message_sweeps(
    std::shared_ptr<Shared> shared) {
  const auto& context = shared->context;
  for (;;) {
    // Woken by a frame queued on any channel; sweeps go on back to back while they find frames,
    // one per channel and sweep.
    co_await shared->arrivals.wait();
    bool took = true;
    while (took) {
      took = false;
      // Taking a frame writes nothing, so no channel's writer is waited for.
      const auto channels = co_await shared->entries();
      for (const auto& [name, socket] : channels) {
        const auto frame = co_await socket->stream->next_frame(*context.clock, {});
        if (!frame) continue;  // nothing came, or the connection ended: the keep-alive decides
        took = true;
        take_frame(context, name, *socket, *frame);
      }
    }
  }
}

void WebSocketChannelManager::Shared::take_frame(const ChannelManagerContext& context,
                                                 const std::string& name, Socket& socket,
                                                 const parts::network::websocket::Frame& frame) {
  using Kind = parts::network::websocket::Frame::Kind;
  socket.pings_in_flight = 0;
  switch (frame.kind) {
    case Kind::Text:
      // Whatever the text says, the cloud receives: the position may move again.
      set_refresh_tailing(context.positions_dir, socket.program_id, false);
      break;
    case Kind::Pong:
      break;
    case Kind::Binary:
    case Kind::Ping:
    case Kind::Close:
      logger()->debug("Unsupported message type received on channel {}.", printable(name));
      break;
  }
}

std::string render_channel_table(const std::vector<std::pair<std::string, std::uint16_t>>& rows) {
  std::vector<std::pair<std::string, std::string>> cells{{"Channel", "Pings in flight"}};
  for (const auto& [name, pings] : rows) cells.emplace_back(name, std::to_string(pings));
  std::size_t first = 0;
  std::size_t second = 0;
  for (const auto& [left, right] : cells) {
    first = std::max(first, left.size());
    second = std::max(second, right.size());
  }
  const std::string rule =
      "+" + std::string(first + 2, '-') + "+" + std::string(second + 2, '-') + "+\n";
  std::string table = rule;
  for (std::size_t row = 0; row < cells.size(); ++row) {
    const auto& [left, right] = cells[row];
    table += "| " + left + std::string(first - left.size(), ' ') + " | " + right +
             std::string(second - right.size(), ' ') + " |\n";
    if (row == 0) table += rule;
  }
  return table + rule.substr(0, rule.size() - 1);
}

}  // namespace vendari::channel_manager::manager
