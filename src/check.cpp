/*
 * Runs the checks strictly one after another and gathers their outcomes in one flat list, in the
 * order of the calls. The configuration comes first because its verdict on the identity decides
 * whether the cloud check goes as far as authenticating.
 */
#include "check.hpp"

#include <algorithm>

#include "check/device.hpp"
#include "check/peers.hpp"

namespace vendari::check {

net::awaitable<std::vector<Outcome>> run_checks(CheckParts parts) {
  const auto& settings = parts.settings;
  std::vector<Outcome> outcomes;
  auto configuration = device::check_configuration(settings.paths.config_file);
  outcomes.push_back(configuration.outcome);

  auto engine = co_await peers::check_engine(settings.paths.docker_socket, parts.limits.step);
  outcomes.push_back(std::move(engine));

  // Adds five outcomes whichever stage fails (look-up, connection, TLS, authentication, clock),
  // since the stages not reached are reported as well; the list therefore keeps its length.
  auto cloud = co_await peers::check_cloud(parts, configuration.identity_usable);
  std::ranges::move(cloud, std::back_inserter(outcomes));

  auto queue = co_await peers::check_queue(parts);
  outcomes.push_back(std::move(queue));

  outcomes.push_back(device::check_disk_space(settings.paths.programs_dir, settings.bundle_limits));

  auto port = co_await peers::check_app_screen_port(settings.web_port, parts.limits.step);
  outcomes.push_back(std::move(port));

  outcomes.push_back(device::check_tool("ip", parts.search_path, "iproute2"));
  outcomes.push_back(device::check_tool("wg-quick", parts.search_path, "wireguard-tools"));
  outcomes.push_back(device::check_tool("sysctl", parts.search_path, "procps"));
  auto sudo = co_await device::check_sudo_rules(parts.clock, parts.search_path, parts.limits.step);
  outcomes.push_back(std::move(sudo));
  co_return outcomes;
}

}  // namespace vendari::check
