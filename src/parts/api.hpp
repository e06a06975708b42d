#pragma once
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "parts/net.hpp"
#include "parts/network/http_client.hpp"
#include "parts/network/transport.hpp"
#include "parts/runtime.hpp"
#include "parts/settings.hpp"

// The cloud's REST API as the agent uses it.
namespace vendari::parts::api {

struct CommandAndControlChannelResponse {
  std::string channel;  // a path segment of the queue consumer's URL
  std::string token;    // the queue endpoint's access token: a secret, never logged
};

// Status 200 of the authentication. Strict: required keys present and strings, no key twice;
// unknown keys are skipped. The error says what is wrong (never a value).
struct AuthorizeResponse {
  CommandAndControlChannelResponse command_and_control_channel;

  static tl::expected<AuthorizeResponse, std::string> decode(std::string_view body);
};

// Status 401 of the authentication: the cloud's explanation.
struct AuthorizeError {
  std::string message;

  static tl::expected<AuthorizeError, std::string> decode(std::string_view body);
};

// One of the device's programs as the cloud keeps it.
struct DeviceProgram {
  std::string id;  // the program identifier: its container's name
  std::string name;
  bool hard_realtime = false;  // `hardRealtime`; absent or null means false

  friend bool operator==(const DeviceProgram&, const DeviceProgram&) = default;
};

// Status 200 of the device-programs call, with the same strictness as `AuthorizeResponse`.
struct GetDeviceProgramsResponse {
  std::vector<DeviceProgram> programs;  // in the order received

  static tl::expected<GetDeviceProgramsResponse, std::string> decode(std::string_view body);
};

// Status 200 of the cloud-link configuration call, with the same strictness as
// `AuthorizeResponse`. The text is base64 of the whole WireGuard interface file, whose private
// key makes it a secret: never logged, and errors never quote it.
struct CloudLinkGetWireguardConfigResponse {
  std::string wireguard_config_file;  // `wireguardConfigFile`, still encoded

  static tl::expected<CloudLinkGetWireguardConfigResponse, std::string> decode(
      std::string_view body);
};

// The REST client, built once and shared by everything that calls the cloud. It keeps what every
// call needs (the API's base URL, the configuration file's path, the HTTP client and through it
// the TLS context and proxies) and reads the configuration file anew for each call, so that a
// changed identity takes effect without a restart.
class AgentApi {
 public:
  // Reads nothing yet. Work that blocks (reading the configuration, running `uname`) goes to
  // `blocking`; the HTTP exchanges reach the cloud through `transport`.
  AgentApi(const settings::AgentSettings& settings, runtime::BlockingExecutor blocking,
           network::transport::Transport transport);
  AgentApi(const AgentApi&) = delete;
  AgentApi& operator=(const AgentApi&) = delete;

  // Proves the agent's identity and learns its command-and-control channel. Nothing when the
  // cloud cannot be reached or does not accept the agent; the reason is logged at debug. It
  // follows no redirect: the body holds the secret, and a redirect is a failed attempt.
  net::awaitable<std::optional<AuthorizeResponse>> authorize();

  // The request body of `authorize`, keys in alphabetical order. Reads the configuration, runs
  // `uname` and reads the kernel configuration, so it blocks its thread. The operating system's
  // name is read at the first call and kept; an unknown one ends the agent there.
  std::string authorization_body();

  // "Content-Type" and "Accept" (application/json), then "Agent-Id" and "Agent-Secret" read
  // from the configuration: the headers of every call under /agent/authenticated/. Blocks on
  // reading the file; a missing or malformed one ends the agent.
  std::vector<network::http_client::Header> authenticated_headers() const;

  // The device's programs ("remote state"), or nothing when the call failed; every failure is
  // logged here.
  net::awaitable<std::optional<GetDeviceProgramsResponse>> get_device_programs();

  // Tells the cloud that the relay configuration it sent is in place. False when the cloud did
  // not take it: a refusal is logged, an unreachable cloud is not.
  net::awaitable<bool> notify_relay_changes_completed();

  // One call under the API base URL with the authenticated headers; `path` starts with "/".
  // No time limit of our own.
  net::awaitable<network::http_client::HttpResult> send_authenticated(
      network::http_client::Method method, std::string path, std::optional<std::string> body);

 private:
  const std::string api_base_url_;
  const std::filesystem::path config_file_;
  const std::filesystem::path boot_dir_;
  const std::string architecture_;
  const std::chrono::milliseconds authenticate_timeout_;
  const std::chrono::milliseconds tool_limit_;  // for `uname`
  runtime::BlockingExecutor blocking_;
  network::http_client::HttpClient http_;
  std::once_flag operating_system_read_;
  std::string operating_system_;  // set once, under `operating_system_read_`
};

// "linux" or "windows"; any other operating system (or none readable) ends the agent.
std::string get_operating_system_name();
// The same rule for a given type name.
std::string operating_system_name(const std::optional<std::string>& type);

}  // namespace vendari::parts::api
