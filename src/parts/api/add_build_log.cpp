#include "parts/api/add_build_log.hpp"

#include <nlohmann/json.hpp>

#include "parts/logging.hpp"

namespace vendari::parts::api::add_build_log {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::api::add_build_log");
  return instance;
}

// The cloud's JSON must stay valid whatever bytes a line holds.
std::string compact(const nlohmann::ordered_json& body) {
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Posts a status change; `what` is "failure" or "completion" in the log lines.
net::awaitable<ReportResult> set_status(AgentApi& api, std::string path, std::string build_id,
                                        std::string what) {
  std::optional<std::string> body = compact({{"buildId", std::move(build_id)}});
  const auto reply = co_await api.send_authenticated(network::http_client::Method::Post,
                                                     std::move(path), std::move(body));
  if (!reply) co_return ReportResult(tl::unexpect, reply.error());
  if (reply->status == 200) {
    logger()->info("Informed cloud of build deployment {}.", what);
  } else {
    logger()->error("Could not inform cloud of build deployment {}; {}, {}.", what, reply->status,
                    reply->body);
  }
  co_return ReportResult();
}

}  // namespace

net::awaitable<ReportResult> add_log_to_build_deployment(AgentApi& api, std::string build_id,
                                                         std::string text, bool is_error) {
  std::optional<std::string> body = compact({{"buildId", build_id},
                                             {"buildLogType", is_error ? "error" : "info"},
                                             {"message", "[Agent] " + text}});
  // Named first: see the note on temporaries in parts/net.hpp.
  std::string path = "/agent/authenticated/builds/add-log";
  const auto reply = co_await api.send_authenticated(network::http_client::Method::Post,
                                                     std::move(path), std::move(body));
  if (!reply) co_return ReportResult(tl::unexpect, reply.error());
  if (reply->status != 200) {
    // A refused error line leaves the build without its failed status: the cloud did not take
    // the reason, so the status would come without one.
    logger()->error("Could not inform cloud of build log message; {}, {}: {}", reply->status,
                    reply->body, text);
    co_return ReportResult();
  }
  logger()->info("Informed cloud of build log message: {}", text);
  if (is_error) {
    (void)co_await mark_build_deployment_as_failed(api, std::move(build_id));
  }
  co_return ReportResult();
}

net::awaitable<ReportResult> mark_build_deployment_as_failed(AgentApi& api, std::string build_id) {
  // Named first: see the note on temporaries in parts/net.hpp.
  std::string path = "/agent/authenticated/builds/set-status/failed";
  std::string what = "failure";
  co_return co_await set_status(api, std::move(path), std::move(build_id), std::move(what));
}

net::awaitable<ReportResult> mark_build_deployment_as_completed(AgentApi& api,
                                                                std::string build_id) {
  // Named first: see the note on temporaries in parts/net.hpp.
  std::string path = "/agent/authenticated/builds/set-status/completed";
  std::string what = "completion";
  co_return co_await set_status(api, std::move(path), std::move(build_id), std::move(what));
}

}  // namespace vendari::parts::api::add_build_log
