/*
 * Speaks to the cloud's REST API for the agent: it authenticates, fetches the device's programs
 * and reports finished relay changes. Each request first gathers the agent's identity on the
 * blocking executor, then goes out through the shared HTTP client, and a 200 that carries data is
 * decoded field by field into a typed reply. Callers see failures as an empty optional or false,
 * with the reason at most in the log. An operating system that is missing or unsupported goes to
 * the fatal error handler instead.
 */
#include "parts/api.hpp"

#include <fmt/format.h>

#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "parts/errors.hpp"
#include "parts/logging.hpp"
#include "parts/system_info.hpp"
#include "parts/text/strict_json.hpp"

namespace vendari::parts::api {
namespace {

using nlohmann::json;

// Created at the first log call and not during static initialization; C++ makes that first call
// safe when several threads arrive together.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::api");
  return instance;
}

using text::strict_json::Record;

// Valid JSON that is not an object, such as [] or 42, is refused here, so the decoders can go
// straight to looking up fields.
tl::expected<json, std::string> parse_object(std::string_view body) {
  auto value = text::strict_json::parse(body);
  if (!value) return tl::unexpected(std::move(value.error()));
  if (!value->is_object()) return tl::unexpected(std::string("expected a JSON object"));
  return value;
}

// The identity mark is off unless asked for; in this file it is set for the two headers that carry
// the agent's id and secret.
network::http_client::Header header(std::string name, std::string value, bool identity = false) {
  return {.name = std::move(name), .value = std::move(value), .identity = identity};
}

}  // namespace

// Stops at the first field that cannot be read and returns that field's error, so a response
// always holds both the channel and its token.
tl::expected<AuthorizeResponse, std::string> AuthorizeResponse::decode(std::string_view body) {
  const auto reply = parse_object(body);
  if (!reply) return tl::unexpected(reply.error());
  const auto channel = Record{*reply, ""}.record("commandAndControlChannel");
  if (!channel) return tl::unexpected(to_string(channel.error()));
  auto name = channel->string("channel");
  if (!name) return tl::unexpected(to_string(name.error()));
  auto token = channel->string("token");
  if (!token) return tl::unexpected(to_string(token.error()));
  return AuthorizeResponse{
      .command_and_control_channel = {.channel = std::move(*name), .token = std::move(*token)}};
}

tl::expected<AuthorizeError, std::string> AuthorizeError::decode(std::string_view body) {
  const auto reply = parse_object(body);
  if (!reply) return tl::unexpected(reply.error());
  auto message = Record{*reply, ""}.string("message");
  if (!message) return tl::unexpected(to_string(message.error()));
  return AuthorizeError{.message = std::move(*message)};
}

// All or nothing: one bad entry fails the whole reply, so a caller never mistakes a partial list
// for the full one. An empty "programs" array is a success with no programs.
tl::expected<GetDeviceProgramsResponse, std::string> GetDeviceProgramsResponse::decode(
    std::string_view body) {
  const auto reply = parse_object(body);
  if (!reply) return tl::unexpected(reply.error());
  const auto programs = Record{*reply, ""}.array("programs");
  if (!programs) return tl::unexpected(to_string(programs.error()));
  GetDeviceProgramsResponse response;
  for (const auto& entry : **programs) {
    if (!entry.is_object()) return tl::unexpected(std::string("a program is not an object"));
    const Record program{entry, ""};
    auto id = program.string("id");
    if (!id) return tl::unexpected(to_string(id.error()));
    auto name = program.string("name");
    if (!name) return tl::unexpected(to_string(name.error()));
    // Two layers: the outer one fails the decoding when the read fails, the inner one is empty
    // when there is no value, which then counts as false.
    const auto hard_realtime = program.optional_boolean("hardRealtime");
    if (!hard_realtime) return tl::unexpected(to_string(hard_realtime.error()));
    response.programs.push_back(DeviceProgram{.id = std::move(*id),
                                              .name = std::move(*name),
                                              .hard_realtime = hard_realtime->value_or(false)});
  }
  return response;
}

tl::expected<CloudLinkGetWireguardConfigResponse, std::string>
CloudLinkGetWireguardConfigResponse::decode(std::string_view body) {
  const auto reply = parse_object(body);
  if (!reply) return tl::unexpected(reply.error());
  auto file = Record{*reply, ""}.string("wireguardConfigFile");
  if (!file) return tl::unexpected(to_string(file.error()));
  return CloudLinkGetWireguardConfigResponse{.wireguard_config_file = std::move(*file)};
}

// Keeps the path of the configuration file, not the id and secret, which are looked up through it
// for each request.
AgentApi::AgentApi(const settings::AgentSettings& settings, runtime::BlockingExecutor blocking,
                   network::transport::Transport transport)
    : api_base_url_(settings.endpoints.api_base_url),
      config_file_(settings.paths.config_file),
      boot_dir_(settings.paths.boot_dir),
      architecture_(settings.architecture),
      authenticate_timeout_(settings.timings.authenticate_timeout),
      tool_limit_(settings.timings.tool_limit),
      blocking_(std::move(blocking)),
      http_(std::move(transport)) {}

// Blocks on the configuration, the uname look-up and the kernel configuration, so authorize() runs
// it on the blocking executor. The system details are best effort: what cannot be read goes out as
// an empty string, and authentication still takes place.
std::string AgentApi::authorization_body() {
  const config::AgentConfig config(config_file_);
  // The first call looks up the name and later ones reuse it; a call that arrives meanwhile waits
  // until the name is stored.
  std::call_once(operating_system_read_,
                 [this] { operating_system_ = get_operating_system_name(); });
  std::string device_info;
  std::string kernel_config;
  if (auto uname = system_info::get_uname_info(tool_limit_); !uname) {
    logger()->debug("Error fetching uname info: {}", uname.error());
  } else {
    device_info = std::move(uname->all);
    // The kernel configuration is looked up by the release that uname reported, so a failed uname
    // leaves both fields empty. Only the `all` text was moved out above; the release is still
    // intact.
    if (auto content = system_info::get_kernel_config(uname->release, boot_dir_); !content) {
      logger()->debug("{}", content.error());
    } else {
      kernel_config = std::move(*content);
    }
  }
  // nlohmann's objects keep their keys sorted, which is the order the cloud expects.
  const json body = {
      {"agentId", config.get_agent_id()},
      {"agentSecret", config.get_agent_secret()},
      {"agentVersion", std::string(constants::kAgentVersion)},
      {"architecture", architecture_},
      {"deviceInfo", device_info},
      {"kernelConfig", kernel_config},
      {"operatingSystem", operating_system_},
  };
  // The configuration's values may not be UTF-8; they go out with replacement characters
  // rather than stopping the agent.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Builds the configuration object anew on each call, which is why send_authenticated() runs this
// on the blocking executor.
std::vector<network::http_client::Header> AgentApi::authenticated_headers() const {
  const config::AgentConfig config(config_file_);
  return {header("Content-Type", "application/json"), header("Accept", "application/json"),
          header("Agent-Id", config.get_agent_id(), true),
          header("Agent-Secret", config.get_agent_secret(), true)};
}

// An unreachable cloud, a refusal and an unreadable reply all come back as an empty optional; only
// the log tells them apart.
net::awaitable<std::optional<AuthorizeResponse>> AgentApi::authorize() {
  network::http_client::HttpRequest request{
      .method = network::http_client::Method::Post,
      .url = api_base_url_ + "/agent/authenticate",
      .headers = {header("Content-Type", "application/json"), header("Accept", "application/json")},
      .timeout = authenticate_timeout_,
      // A redirect would carry the secret in the body to wherever it points.
      .follow_redirects = false,
  };
  // The lambda holds a bare `this`, so the AgentApi must outlive the coroutine while the body is
  // built on another thread.
  auto build_body = [this] { return authorization_body(); };
  request.body = co_await runtime::run_blocking(blocking_, build_body);

  const auto reply = co_await http_.send(std::move(request));
  if (!reply) co_return std::nullopt;  // unreachable cloud: the caller's mode says enough

  if (reply->status == 200) {
    auto decoded = AuthorizeResponse::decode(reply->body);
    if (!decoded) {
      logger()->warn("Cannot decode the authentication reply: {}", decoded.error());
      co_return std::nullopt;
    }
    co_return std::move(*decoded);
  }
  // A readable refusal is logged at debug level; one whose body cannot be decoded is a warning.
  // Neither changes the result.
  if (reply->status == 401) {
    const auto refusal = AuthorizeError::decode(reply->body);
    if (!refusal) {
      logger()->warn("Cannot decode the authentication refusal: {}", refusal.error());
    } else {
      logger()->debug("Error: {}", refusal->message);
    }
    co_return std::nullopt;
  }
  // Reached by any status other than 200 and 401, for example 503; the body is not looked at.
  logger()->debug("Error: {}, {}. Dest: {}", reply->status,
                  errors::error_line(errors::ErrorCode::UnknownAuthenticationError), api_base_url_);
  co_return std::nullopt;
}

// Takes its path and body by value, so they live in the coroutine's frame while the headers are
// read on the blocking executor. The path is appended to the base URL as it stands and needs its
// leading slash. The reply is returned uninterpreted, whatever its status, and no timeout is set
// here, unlike in authorize().
net::awaitable<network::http_client::HttpResult> AgentApi::send_authenticated(
    network::http_client::Method method, std::string path, std::optional<std::string> body) {
  auto read_headers = [this] { return authenticated_headers(); };
  auto headers = co_await runtime::run_blocking(blocking_, read_headers);
  network::http_client::HttpRequest request{.method = method,
                                            .url = api_base_url_ + path,
                                            .headers = std::move(headers),
                                            .body = std::move(body)};
  co_return co_await http_.send(std::move(request));
}

// An empty optional means the list could not be fetched, which differs from a response with zero
// programs; a caller must not treat the first as the second. Failures are logged as errors here,
// where authorize() uses debug and warning.
net::awaitable<std::optional<GetDeviceProgramsResponse>> AgentApi::get_device_programs() {
  const auto unknown_error = [] {
    logger()->error("Error: {}", errors::error_line(errors::ErrorCode::UnknownAuthenticationError));
  };
  // Named first: see the note on temporaries in parts/net.hpp.
  std::string path = "/agent/authenticated/programs";
  std::optional<std::string> no_body;
  const auto reply = co_await send_authenticated(network::http_client::Method::Get, std::move(path),
                                                 std::move(no_body));
  // No reply at all gets the same log line as an unexpected status.
  if (!reply) {
    unknown_error();
    co_return std::nullopt;
  }
  if (reply->status == 200) {
    auto decoded = GetDeviceProgramsResponse::decode(reply->body);
    if (!decoded) {
      logger()->error("Cannot decode the device programs: {}", decoded.error());
      co_return std::nullopt;
    }
    co_return std::move(*decoded);
  }
  if (reply->status == 401) {
    const auto refusal = AuthorizeError::decode(reply->body);
    if (!refusal) {
      logger()->error("Cannot decode the refusal of the device programs: {}", refusal.error());
    } else {
      logger()->error("Error: {}", refusal->message);
    }
    co_return std::nullopt;
  }
  unknown_error();
  co_return std::nullopt;
}

// True means the cloud answered exactly 200; even a 204 counts as a failure. The body is ignored.
// Without a reply it returns false and logs nothing here.
net::awaitable<bool> AgentApi::notify_relay_changes_completed() {
  // Named first: see the note on temporaries in parts/net.hpp.
  std::string path = "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";
  std::optional<std::string> no_body;
  const auto reply = co_await send_authenticated(network::http_client::Method::Post,
                                                 std::move(path), std::move(no_body));
  if (!reply) co_return false;
  if (reply->status != 200) {
    logger()->error("{}", errors::error_line(errors::ErrorCode::UnknownAuthenticationError));
    co_return false;
  }
  logger()->info("Informed cloud that the latest relay configuration requests have been met.");
  co_return true;
}

std::string get_operating_system_name() {
  return operating_system_name(system_info::operating_system_type());
}

// The match is exact and case-sensitive: "Linux" becomes "linux", while "linux" or "Darwin" ends
// in the fatal error. The code relies on errors::fatal_error not returning: an empty type would
// otherwise be dereferenced on the next line, and the last branch has no value to return.
std::string operating_system_name(const std::optional<std::string>& type) {
  if (!type) errors::fatal_error(errors::error_line(errors::ErrorCode::OperatingSystemNotDetected));
  if (*type == "Linux") return "linux";
  if (*type == "Windows") return "windows";
  errors::fatal_error(
      fmt::format("{} You had {}.",
                  errors::error_line(errors::ErrorCode::OperatingSystemNotCompatible), *type));
}

}  // namespace vendari::parts::api
