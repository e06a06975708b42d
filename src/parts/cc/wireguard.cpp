#include "parts/cc/wireguard.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "parts/api/get_local_state.hpp"
#include "parts/errors.hpp"
#include "parts/files.hpp"
#include "parts/logging.hpp"
#include "parts/runtime/child_process.hpp"
#include "parts/text/encoding.hpp"

namespace vendari::parts::cc::wireguard {
namespace {

using errors::ErrorCode;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::cc::wireguard");
  return instance;
}

// The refresh itself reports as command and control does.
const std::shared_ptr<spdlog::logger>& refresh_logger() {
  static const auto instance = logging::module_logger("vendari::parts::cc");
  return instance;
}

// "wg-quick {action} {interface}" through sudo; `failure` names the step in the error line.
net::awaitable<bool> run_wg_quick(const WireguardContext& context, std::string_view action,
                                  std::string_view interface, ErrorCode failure) {
  std::vector<std::string> argv{"sudo", "wg-quick", std::string(action), std::string(interface)};
  const auto run = co_await runtime::run_child(context.shared.clock, std::move(argv),
                                               context.shared.settings.timings.wg_quick_limit);
  if (!run) {
    logger()->error("{}. {}", errors::error_line(failure), run.error());
    co_return false;
  }
  if (run->exit_status != 0) {
    // The tool's output may run over several lines: it stays one record.
    std::string_view said = run->standard_error;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.remove_suffix(1);
    logger()->error("{}. {}", errors::error_line(failure), logging::printable(said));
    co_return false;
  }
  co_return true;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Decodes the cloud's text and puts it in place of the interface file. The file holds the
// device's private key: it is written beside the old one and renamed over it, readable by its
// owner only whatever the old file's bits were, so that no other user ever sees the key and a
// crash leaves the old file or the new one, never half of one. Neither the text nor the key
// appears in a log line.
bool write_interface_file(const std::filesystem::path& file, std::string_view config_base64) {
  const auto decoded = text::encoding::decode_base64(config_base64);
  if (!decoded) {
    // The decoder's words quote a byte of the text, which is part of the key's encoding.
    logger()->warn("The interface file from the cloud is not valid base64");
    return false;
  }
  // The cloud is trusted with the device already; still, commands that run as root are worth a
  // line. Only the keys' names: their values may hold anything.
  if (const auto hooks = hook_keys(*decoded); !hooks.empty()) {
    logger()->warn("The interface file from the cloud has hooks that wg-quick runs as root: {}",
                   fmt::join(hooks, ", "));
  }
  const auto written = files::replace_file(file, *decoded, {.mode = 0600});
  if (!written) {
    logger()->warn("Cannot write the interface file: {}", written.error());
    return false;
  }
  return true;
}

// The runs of refreshes, one after the other while more are asked for.
net::awaitable<void> run_refreshes(WireguardContext context) {
  // Whatever ends the runs early, the next request starts them again.
  struct Abandon {
    RefreshSchedule& schedule;
    bool over = false;
    ~Abandon() {
      if (!over) schedule.abandon();
    }
  } abandon{*context.schedule};
  do {
    co_await get_latest_wireguard_config(context);
  } while (context.schedule->next());
  abandon.over = true;
}

}  // namespace

bool RefreshSchedule::ask() {
  const std::lock_guard lock(mutex_);
  if (running_) {
    asked_again_ = true;
    return false;
  }
  running_ = true;
  return true;
}

bool RefreshSchedule::next() {
  const std::lock_guard lock(mutex_);
  running_ = std::exchange(asked_again_, false);
  return running_;
}

void RefreshSchedule::abandon() {
  const std::lock_guard lock(mutex_);
  running_ = false;
  asked_again_ = false;
}

std::filesystem::path interface_file(const std::filesystem::path& wireguard_dir,
                                     std::string_view interface) {
  return wireguard_dir / (std::string(interface) + ".conf");
}

WireguardContext wireguard_context(cc_global::Shared shared) {
  return WireguardContext{.shared = std::move(shared)};
}

bool in_quiet_window(std::chrono::system_clock::time_point now, std::chrono::seconds quiet_from,
                     std::chrono::seconds quiet_for) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return false;
  // In the seconds' own type: a long is 32 bits on the shipped build.
  using Seconds = std::chrono::seconds::rep;
  constexpr Seconds kDay = 24 * 60 * 60;
  const Seconds since_midnight =
      local.tm_hour * Seconds{3600} + local.tm_min * Seconds{60} + Seconds{local.tm_sec};
  // Measured from the window's start, so that a window across midnight works too.
  const Seconds into_window = ((since_midnight - quiet_from.count()) % kDay + kDay) % kDay;
  return into_window < quiet_for.count();
}

void start_wireguard_refresh(const net::any_io_executor& executor, WireguardContext context) {
  if (!context.schedule->ask()) {
    refresh_logger()->debug("A WireGuard refresh is under way; one more follows it");
    return;
  }
  net::co_spawn(executor, run_refreshes(std::move(context)),
                runtime::log_if_thrown("WireGuard refresh"));
}

net::awaitable<void> handle_request_to_get_latest_wireguard_config(WireguardContext context) {
  refresh_logger()->info("Responding to request to get latest Wireguard config.");
  // Named first: see the note on temporaries in parts/net.hpp.
  const auto executor = co_await net::this_coro::executor;
  start_wireguard_refresh(executor, std::move(context));
}

net::awaitable<void> get_latest_wireguard_config(WireguardContext context) {
  if (in_quiet_window(context.shared.clock.system_now(),
                      context.shared.settings.timings.wireguard_quiet_from,
                      context.shared.settings.timings.wireguard_quiet_for)) {
    co_return;
  }
  refresh_logger()->info("Initiating request to get latest Wireguard config.");
  // A configuration is worth fetching whether or not the cloud got the routes.
  co_await api_req_push_local_state_to_cloud(context.shared.api, context.shared.clock,
                                             context.shared.settings.timings.tool_limit);
  auto config = co_await api_req_get_wireguard_config(context.shared.api);
  if (!config) co_return;
  std::string config_base64 = std::move(config->wireguard_config_file);
  const bool restarted = co_await update_wireguard_config(context, std::move(config_base64));
  if (!restarted) co_return;
  (void)co_await context.shared.api.notify_relay_changes_completed();
}

net::awaitable<void> api_req_push_local_state_to_cloud(api::AgentApi& api, runtime::Clock& clock,
                                                       runtime::Clock::Duration tool_limit) {
  const auto state = co_await api::get_local_state::get_local_state(clock, tool_limit);
  if (!state) {
    // Sending an empty or partial table would tell the cloud of routes the device does not
    // have; no report says less, and the next refresh tries again.
    logger()->error(
        "Cannot read the local routing table, so the local system state is not reported: {}",
        state.error());
    co_return;
  }
  // Named first: see the note on temporaries in parts/net.hpp.
  std::string path = "/agent/authenticated/local-state";
  std::optional<std::string> body = state->to_json();
  const auto reply = co_await api.send_authenticated(network::http_client::Method::Post,
                                                     std::move(path), std::move(body));
  constexpr auto kFailure = ErrorCode::CannotNotifyLocalState;
  if (!reply) {
    logger()->error("{}. Error: {}", errors::error_line(kFailure), reply.error().text);
  } else if (reply->status != 200) {
    logger()->error("{} Status code of {}.", errors::error_line(kFailure), reply->status);
  } else {
    logger()->info("Informed cloud of local system state.");
  }
}

net::awaitable<std::optional<api::CloudLinkGetWireguardConfigResponse>>
api_req_get_wireguard_config(api::AgentApi& api) {
  // Named first: see the note on temporaries in parts/net.hpp.
  std::string path = "/agent/authenticated/cloud-link/config";
  std::optional<std::string> no_body;
  const auto reply = co_await api.send_authenticated(network::http_client::Method::Get,
                                                     std::move(path), std::move(no_body));
  constexpr auto kFailure = ErrorCode::WireguardConfigRequestFailed;
  if (!reply) {
    logger()->error("{}. Error: {}", errors::error_line(kFailure), reply.error().text);
    co_return std::nullopt;
  }
  if (reply->status != 200) {
    logger()->error("{}. Status code of {}.", errors::error_line(kFailure), reply->status);
    co_return std::nullopt;
  }
  auto decoded = api::CloudLinkGetWireguardConfigResponse::decode(reply->body);
  if (!decoded) {
    logger()->error("{}. Cannot decode the reply: {}", errors::error_line(kFailure),
                    decoded.error());
    co_return std::nullopt;
  }
  co_return std::move(*decoded);
}

net::awaitable<bool> update_wireguard_config(const WireguardContext& context,
                                             std::string config_base64) {
  const std::string interface(kInterfaceName);
  refresh_logger()->info("Bringing down interface {}", interface);
  (void)co_await bring_down_wireguard_interface(context, interface);

  co_await context.shared.clock.sleep_for(context.shared.settings.timings.wireguard_restart_pause);

  auto write = [&] {
    return write_interface_file(
        interface_file(context.shared.settings.paths.wireguard_dir, interface), config_base64);
  };
  const bool file_written =
      co_await runtime::run_blocking(context.shared.blocking, std::move(write));
  if (file_written) {
    refresh_logger()->info("Wireguard interface configuration file updated successfully");
  } else {
    refresh_logger()->error("Could not update local Wireguard interface configuration file");
  }

  // Also after a failed write: the interface was taken down, and the file in place is the best
  // there is.
  refresh_logger()->info("Bringing up interface {}", interface);
  const bool up = co_await bring_up_wireguard_interface(context, interface);

  refresh_logger()->info("Ensuring packet forwarding is enabled");
  co_await enable_packet_forwarding(context);

  if (file_written && up) {
    refresh_logger()->info("Wireguard interface restarted successfully");
    co_return true;
  }
  refresh_logger()->error("Could not restart the local Wireguard interface");
  co_return false;
}

std::vector<std::string_view> hook_keys(std::string_view file) {
  constexpr std::array<std::string_view, 4> kHooks = {"PreUp", "PostUp", "PreDown", "PostDown"};
  std::array<bool, kHooks.size()> present{};
  bool in_interface = false;
  while (!file.empty()) {
    const auto end = std::min(file.find('\n'), file.size());
    std::string_view line = file.substr(0, end);
    file.remove_prefix(std::min(end + 1, file.size()));
    line = trimmed(line.substr(0, line.find('#')));
    if (line.starts_with('[')) {
      in_interface = equal_ignoring_case(line, "[Interface]");
      continue;
    }
    const auto equals = line.find('=');
    if (!in_interface || equals == std::string_view::npos) continue;
    const auto key = trimmed(line.substr(0, equals));
    for (std::size_t i = 0; i < kHooks.size(); ++i) {
      if (equal_ignoring_case(key, kHooks[i])) present[i] = true;
    }
  }
  std::vector<std::string_view> keys;
  for (std::size_t i = 0; i < kHooks.size(); ++i) {
    if (present[i]) keys.push_back(kHooks[i]);
  }
  return keys;
}

net::awaitable<bool> bring_down_wireguard_interface(const WireguardContext& context,
                                                    std::string interface) {
  const std::string name = std::move(interface);
  std::vector<std::string> argv{"ip", "link", "show", name};
  const auto check = co_await runtime::run_child(context.shared.clock, std::move(argv),
                                                 context.shared.settings.timings.tool_limit);
  if (!check) {
    constexpr auto kFailure = ErrorCode::WireguardInterfaceCheckFailed;
    logger()->error("{}. Checked for interface {}", errors::error_line(kFailure), name);
  }
  if (!check || check->exit_status != 0) {
    logger()->info("Could not find interface {} to bring down.", name);
    co_return false;
  }
  co_return co_await run_wg_quick(context, "down", name, ErrorCode::WireguardDownFailed);
}

net::awaitable<bool> bring_up_wireguard_interface(const WireguardContext& context,
                                                  std::string interface) {
  co_return co_await run_wg_quick(context, "up", interface, ErrorCode::WireguardUpFailed);
}

net::awaitable<void> enable_packet_forwarding(const WireguardContext& context) {
  std::vector<std::string> argv{"sudo", "sysctl", "net.ipv4.ip_forward=1"};
  const auto run = co_await runtime::run_child(context.shared.clock, std::move(argv),
                                               context.shared.settings.timings.tool_limit);
  if (!run || run->exit_status != 0) {
    logger()->error("Could not enable kernel packet forwarding (second layer)");
    co_return;
  }
  logger()->info("Kernel packet forwarding enabled");
}

}  // namespace vendari::parts::cc::wireguard
