#pragma once
#include <string>

#include <tl/expected.hpp>

#include "parts/api.hpp"
#include "parts/net.hpp"
#include "parts/network/http_client.hpp"

// The build log and build status that the cloud shows while a deployment runs. Reporting never
// changes the course of a deployment: failures come back only as transport errors, which the
// deployment ignores, and refusals are logged here.
namespace vendari::parts::api::add_build_log {

using ReportResult = tl::expected<void, network::http_client::HttpError>;

// Posts "[Agent] " + `text` as an "info" line, or an "error" line when `is_error`. An error line
// that the cloud accepts (200) marks the build as failed; a refused one does not.
net::awaitable<ReportResult> add_log_to_build_deployment(AgentApi& api, std::string build_id,
                                                         std::string text, bool is_error);

net::awaitable<ReportResult> mark_build_deployment_as_failed(AgentApi& api, std::string build_id);

net::awaitable<ReportResult> mark_build_deployment_as_completed(AgentApi& api,
                                                                std::string build_id);

}  // namespace vendari::parts::api::add_build_log
