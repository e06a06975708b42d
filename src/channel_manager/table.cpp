/*
 * Lays the rows out in two passes: the first finds each column's widest cell, the header counted
 * in, and the second pads the cells to it.
 */
#include "channel_manager/table.hpp"

#include <algorithm>

namespace vendari::channel_manager::table {

std::string render_channel_table(const std::vector<std::pair<std::string, std::uint16_t>>& rows) {
  std::vector<std::pair<std::string, std::string>> cells{{"Channel", "Pings in flight"}};
  for (const auto& [name, pings] : rows) cells.emplace_back(name, std::to_string(pings));
  std::size_t first = 0;
  std::size_t second = 0;
  for (const auto& [left, right] : cells) {
    first = std::max(first, left.size());
    second = std::max(second, right.size());
  }
  // Two more dashes than the widest cell, for the space on either side: "Pings in flight" has 15
  // characters and gets 17 dashes.
  const std::string rule =
      "+" + std::string(first + 2, '-') + "+" + std::string(second + 2, '-') + "+\n";
  std::string text = rule;
  for (std::size_t row = 0; row < cells.size(); ++row) {
    const auto& [left, right] = cells[row];
    text += "| " + left + std::string(first - left.size(), ' ') + " | " + right +
            std::string(second - right.size(), ' ') + " |\n";
    if (row == 0) text += rule;
  }
  return text + rule.substr(0, rule.size() - 1);
}

}  // namespace vendari::channel_manager::table
