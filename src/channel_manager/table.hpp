#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The plain-text table of the open channels that the keep-alive sweep logs at debug.
namespace vendari::channel_manager::table {

// A header row ("Channel", "Pings in flight") and one row per channel, framed in "+", "-" and
// "|", columns as wide as their widest cell; no line break after the last rule.
std::string render_channel_table(const std::vector<std::pair<std::string, std::uint16_t>>& rows);

}  // namespace vendari::channel_manager::table
