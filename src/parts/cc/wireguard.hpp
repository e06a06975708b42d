#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parts/api.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/net.hpp"
#include "parts/runtime.hpp"
#include "parts/runtime/clock.hpp"
#include "parts/settings.hpp"

// The device's WireGuard link to the cloud. The cloud decides the whole interface file; a
// refresh reports the device's routes, fetches the file, writes it, restarts the interface with
// `wg-quick`, makes sure the kernel forwards packets and tells the cloud the relays are in place.
// Refreshes run one at a time, as a detached task, and keep nothing: each one restarts the
// interface, whether the file changed or not.
//
// The interface steps run `ip`, and `wg-quick` and `sysctl` through `sudo`, found through PATH;
// `sudo` must let the agent run those two without a password, and the agent must be able to
// write the interface file's directory.
namespace vendari::parts::cc::wireguard {

inline constexpr std::string_view kInterfaceName = "zorvane0";

// The file that `wg-quick` reads for `interface`: "{interface}.conf" in `wireguard_dir`.
std::filesystem::path interface_file(const std::filesystem::path& wireguard_dir,
                                     std::string_view interface);

// Refreshes one at a time. A refresh asked for while one runs is one more run after it, and any
// number of such requests make that same one run: each run fetches the latest file anyway.
class RefreshSchedule {
 public:
  // True when the caller is to start the runs; false when they are under way, which then take
  // one more turn.
  bool ask();
  // After a run: true when another was asked for meanwhile; otherwise the runs are over.
  bool next();
  // Runs that ended by an exception are over too.
  void abandon();

 private:
  std::mutex mutex_;
  bool running_ = false;
  bool asked_again_ = false;
};

// What a refresh needs: from `shared` the REST client, the blocking pool for the file write, the
// clock ("now" for the quiet window, the pause and the tools' limits), the WireGuard directory
// and the timings (the pause between bringing the interface down and writing its file, the
// tools' limits, the quiet window of local time in which a refresh does nothing at all).
struct WireguardContext {
  cc_global::Shared shared;
  // Shared by every copy of the context: all refreshes of the interface take turns.
  std::shared_ptr<RefreshSchedule> schedule = std::make_shared<RefreshSchedule>();
};

// The context of `shared`, with a schedule of its own: the refreshes started through it and its
// copies take turns.
WireguardContext wireguard_context(cc_global::Shared shared);

// Whether `now`, read in the local time zone (TZ, or the system's), lies in the quiet window.
bool in_quiet_window(std::chrono::system_clock::time_point now, std::chrono::seconds quiet_from,
                     std::chrono::seconds quiet_for);

// Asks for a refresh and returns at once. When none runs, the runs start as a detached task on
// `executor`; otherwise the one under way is followed by one more. A refresh that ends by an
// exception says so in the log.
void start_wireguard_refresh(const net::any_io_executor& executor, WireguardContext context);

// Serves "wireguard:let-latest-config": asks for a refresh beside the caller, on the caller's
// executor, and returns without waiting for it. The request carries nothing the refresh needs.
net::awaitable<void> handle_request_to_get_latest_wireguard_config(WireguardContext context);

// One whole refresh. Every failure is logged; none ends it early except a configuration that
// could not be fetched, or an interface that could not be restarted (no completion notice then).
net::awaitable<void> get_latest_wireguard_config(WireguardContext context);

// Reports the device's routing table to the cloud, with `ip` given `tool_limit`. Failures are
// logged, never returned: the refresh goes on either way.
net::awaitable<void> api_req_push_local_state_to_cloud(api::AgentApi& api, runtime::Clock& clock,
                                                       runtime::Clock::Duration tool_limit);

// The interface file the cloud has for this device, still base64; nothing when the call failed
// (logged).
net::awaitable<std::optional<api::CloudLinkGetWireguardConfigResponse>>
api_req_get_wireguard_config(api::AgentApi& api);

// Brings the interface down, pauses, writes the decoded file, brings the interface up again and
// enables forwarding. The interface comes up even when the file could not be written, with
// whatever file is in place. True when the file was written and the interface came up.
net::awaitable<bool> update_wireguard_config(const WireguardContext& context,
                                             std::string config_base64);

// The hooks of a `wg-quick` file (the commands it runs as root around bringing the interface up
// and down) that `file` sets in its [Interface] section: some of "PreUp", "PostUp", "PreDown" and
// "PostDown", in that order. Keys and section names are matched without regard to case, so that
// no spelling the tool might take goes unseen.
std::vector<std::string_view> hook_keys(std::string_view file);

// The interface operations. Each runs its tools as child processes within the context's limits,
// and a tool stopped at its limit counts as failed.
//
// True when the interface exists and `sudo wg-quick down` ran and exited with status 0.
net::awaitable<bool> bring_down_wireguard_interface(const WireguardContext& context,
                                                    std::string interface);
// True when `sudo wg-quick up` ran and exited with status 0.
net::awaitable<bool> bring_up_wireguard_interface(const WireguardContext& context,
                                                  std::string interface);
// `sudo sysctl net.ipv4.ip_forward=1`; a failure is logged.
net::awaitable<void> enable_packet_forwarding(const WireguardContext& context);

}  // namespace vendari::parts::cc::wireguard
