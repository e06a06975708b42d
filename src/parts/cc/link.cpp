#include "parts/cc/link.hpp"

#include <cstdint>
#include <random>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>

#include "parts/cc/envelope.hpp"
#include "parts/logging.hpp"
#include "parts/runtime/notice.hpp"

namespace vendari::parts::cc::link {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::cc::link");
  return instance;
}

using cc_global::ConnectionMode;

// The link is dropped when this many pings in a row went unanswered, and one more was sent.
constexpr std::uint16_t kMaxPingsLost = 3;

constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// HTML form encoding keeps letters, digits and "*-._" as they are and writes a space as "+".
constexpr boost::urls::grammar::lut_chars kFormUnreserved(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-._");

std::string form_encode(std::string_view value) {
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return boost::urls::encode(value, kFormUnreserved, options);
}

}  // namespace

std::string get_subscription_name() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device entropy;  // the kernel's random source
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy(), entropy(), entropy()};
    return std::mt19937_64(seed);
  }();
  std::uniform_int_distribution<std::size_t> pick(0, kNameAlphabet.size() - 1);
  std::string name(10, ' ');
  for (auto& c : name) c = kNameAlphabet[pick(generator)];
  return name;
}

tl::expected<boost::urls::url, std::string> consumer_url(std::string_view mq_base_url,
                                                         std::string_view channel,
                                                         std::string_view subscription,
                                                         std::string_view token) {
  const std::string text = fmt::format("{}/{}/{}", mq_base_url, channel, subscription);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed)
    return tl::unexpected(fmt::format("invalid URL {}: {}", text, parsed.error().message()));
  boost::urls::url url(*parsed);
  auto query = url.encoded_params();
  query.append({"subscriptionType", form_encode("Key_Shared")});
  query.append({"receiverQueueSize", form_encode("50")});
  query.append({"token", form_encode(token)});
  return url;
}

net::awaitable<QueueConnectionPtr> create_web_socket_client(network::transport::Transport transport,
                                                            std::string mq_base_url,
                                                            std::string channel, std::string token,
                                                            std::chrono::milliseconds limit,
                                                            std::function<void()> on_event) {
  const auto url = consumer_url(mq_base_url, channel, get_subscription_name(), token);
  if (!url) {
    logger()->error("Could not create web socket connection: {}", url.error());
    co_return nullptr;
  }
  auto connection =
      co_await queue_connection::open_queue_connection(transport, *url, limit, std::move(on_event));
  if (!connection) {
    logger()->error("Could not create web socket connection: {}", connection.error());
    co_return nullptr;
  }
  logger()->info("Websocket connection created successfully");
  co_return std::move(*connection);
}

namespace {

// The state the three link tasks share. Lock order: mode, then slot, then counter.
struct Link {
  Link(LinkContext link_context, const net::any_io_executor& strand)
      : context(std::move(link_context)),
        connector_wakeup(strand),
        receiver_wakeup(strand),
        pinger_wakeup(strand),
        mode_changes_for_connector(context.shared.connection_mode->on_change(
            [wakeup = connector_wakeup] { wakeup.notify(); })),
        mode_changes_for_receiver(context.shared.connection_mode->on_change(
            [wakeup = receiver_wakeup] { wakeup.notify(); })),
        mode_changes_for_pinger(context.shared.connection_mode->on_change(
            [wakeup = pinger_wakeup] { wakeup.notify(); })) {}

  LinkContext context;
  runtime::AsyncMutex<QueueConnectionPtr> socket_slot;
  runtime::AsyncMutex<std::uint16_t> ping_counter{std::uint16_t{0}};
  // What the tasks wait for instead of looking again and again: a change of mode for all three;
  // for the receiver also a frame or the end of the connection, and a new connection in the
  // slot.
  runtime::Notice connector_wakeup;
  runtime::Notice receiver_wakeup;
  runtime::Notice pinger_wakeup;
  runtime::AsyncMutex<ConnectionMode>::Subscription mode_changes_for_connector;
  runtime::AsyncMutex<ConnectionMode>::Subscription mode_changes_for_receiver;
  runtime::AsyncMutex<ConnectionMode>::Subscription mode_changes_for_pinger;

  runtime::Clock& clock() const { return context.shared.clock; }
};

using ModeGuard = runtime::AsyncMutex<ConnectionMode>::Guard;

// The mode lock, held, while the agent is online. While it is autonomous: nothing, once the
// mode has changed again (or `wakeup` came for another reason), so that a task that waits for
// the link to be wanted neither spins on the lock nor looks on a clock.
net::awaitable<std::optional<ModeGuard>> lock_mode_when_online(Link& link,
                                                               const runtime::Notice& wakeup) {
  auto mode = co_await link.context.shared.connection_mode->lock();
  if (*mode == ConnectionMode::Online) co_return std::move(mode);
  mode.unlock();
  co_await wakeup.wait();
  co_return std::nullopt;
}

// Not `runtime::every()`: a pause before each ping, not a rhythm. A ping that waited for the
// locks or for the mode to change moves the next one later, rather than leaving one due at once.
net::awaitable<void> pinger(std::shared_ptr<Link> link) {
  for (;;) {
    co_await link->clock().sleep_for(link->context.shared.settings.timings.pinger_pause);
    // While autonomous it waits for the mode to change, then pings after a pause again.
    auto mode = co_await lock_mode_when_online(*link, link->pinger_wakeup);
    if (!mode) continue;
    auto slot = co_await link->socket_slot.lock();
    auto counter = co_await link->ping_counter.lock();
    if (!*slot) continue;

    if (const auto error = co_await (*slot)->ping()) {
      logger()->info("Could not send a ping: {}", *error);
      (*slot)->close();
      slot->reset();
      continue;
    }
    ++*counter;
    if (*counter > kMaxPingsLost) {
      logger()->info("Maximum pings of {} lost", kMaxPingsLost);
      (*slot)->close();
      slot->reset();
    }
  }
}

// Not `runtime::every()`: the pause belongs to the round, taken with both locks still held.
net::awaitable<void> connector(std::shared_ptr<Link> link) {
  for (;;) {
    auto mode = co_await lock_mode_when_online(*link, link->connector_wakeup);
    if (!mode) continue;
    auto slot = co_await link->socket_slot.lock();
    if (!*slot) {
      logger()->info("Reconnecting");
      auto credentials = co_await link->context.authenticate();
      if (!credentials) {
        logger()->error("Cannot connect to API to open command and control link.");
      } else {
        logger()->info("Connecting to command and control channel {} at {}", credentials->channel,
                       link->context.shared.settings.endpoints.mq_base_url);
        // Named first: see the note on temporaries in parts/net.hpp.
        std::function<void()> on_event = [wakeup = link->receiver_wakeup] { wakeup.notify(); };
        auto connection = co_await create_web_socket_client(
            link->context.shared.transport, link->context.shared.settings.endpoints.mq_base_url,
            std::move(credentials->channel), std::move(credentials->token),
            link->context.shared.settings.timings.link_handshake_limit, std::move(on_event));
        if (connection) {
          *slot = std::move(connection);
          link->receiver_wakeup.notify();
          auto counter = co_await link->ping_counter.lock();
          *counter = 0;
        }
      }
    }
    // Both locks stay held through the pause: nothing reads or pings in between.
    co_await link->clock().sleep_for(link->context.shared.settings.timings.connector_pause);
  }
}

net::awaitable<void> receiver(std::shared_ptr<Link> link) {
  for (;;) {
    auto mode = co_await lock_mode_when_online(*link, link->receiver_wakeup);
    if (!mode) continue;
    auto slot = co_await link->socket_slot.lock();
    const QueueConnectionPtr connection = *slot;
    // Only what has arrived: the locks are not held across a wait for the queue.
    std::optional<queue_connection::QueueEvent> event;
    if (connection) event = co_await connection->next_event(link->clock(), {});
    if (!event) {
      slot.unlock();
      mode->unlock();
      co_await link->receiver_wakeup.wait();
      continue;
    }
    if (event->kind == queue_connection::QueueEvent::Kind::Pong) {
      auto counter = co_await link->ping_counter.lock();
      *counter = 0;
      continue;
    }
    // Handled with the mode and the slot held: one request at a time, and no ping meanwhile.
    // Whatever escapes the handling of one message is logged here, so the link goes on reading.
    try {
      co_await envelope::pre_prepare_message_proc(std::move(event->text), *connection,
                                                  *link->context.handlers);
    } catch (const std::exception& error) {
      logger()->error("A message could not be processed: {}", error.what());
    } catch (...) {
      logger()->error("A message could not be processed: an unknown exception");
    }
  }
}

}  // namespace

void start_maxq_worker_loop(net::strand<net::any_io_executor> strand, LinkContext context) {
  auto link = std::make_shared<Link>(std::move(context), strand);
  net::co_spawn(strand, pinger(link), runtime::log_if_thrown("command-and-control pinger"));
  net::co_spawn(strand, connector(link), runtime::log_if_thrown("command-and-control connector"));
  net::co_spawn(strand, receiver(link), runtime::log_if_thrown("command-and-control receiver"));
}

}  // namespace vendari::parts::cc::link
