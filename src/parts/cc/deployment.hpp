#pragma once
#include <nlohmann/json.hpp>

#include "parts/cc/cc_global.hpp"
#include "parts/net.hpp"

// The cloud's order to deploy a build of a program on the device ("deploy:advise").
namespace vendari::parts::cc::deployment {

// Decodes the manifest and carries the deployment out, awaited to its end; it builds its own
// engine client. An undecodable manifest is logged and changes nothing.
net::awaitable<void> handle_deployment_advise_message(nlohmann::json data,
                                                      cc_global::Shared shared);

}  // namespace vendari::parts::cc::deployment
