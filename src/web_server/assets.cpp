/*
 * Matches request paths against the embedded files and picks the Content-Type for a reply. Both
 * sides of a lookup go through the same splitting, so different spellings of one path compare
 * equal.
 */
#include "web_server/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vendari::web_server::assets {
namespace {

// The segments that make a difference to the comparison, or nothing for a path that can
// never name a file of the bundle.
std::optional<std::vector<std::string_view>> segments(std::string_view path) {
  // Only a leading "." rules a path out; the loop drops later ones, so "a/./b" gives the same
  // segments as "a/b".
  if (path.starts_with('/') || path == "." || path.starts_with("./")) return std::nullopt;
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto end = std::min(path.find('/'), path.size());
    const auto segment = path.substr(0, end);
    if (!segment.empty() && segment != ".") out.push_back(segment);
    // The last segment has no "/" after it: for "css", end + 1 is 4, and the cap at 3 keeps
    // remove_prefix within the view.
    path.remove_prefix(std::min(end + 1, path.size()));
  }
  return out;
}

}  // namespace

std::optional<std::string_view> Bundle::find(std::string_view path) const {
  const auto wanted = segments(path);
  // An empty path leaves no segments and names no file.
  if (!wanted || wanted->empty()) return std::nullopt;
  for (const auto& file : files_) {
    if (segments(file.path) == wanted) return file.bytes;
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view request_path) {
  const auto dot = request_path.rfind('.');
  const auto extension =
      dot == std::string_view::npos ? request_path : request_path.substr(dot + 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTypes{{
      {"js", "application/javascript"},
      {"css", "text/css"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"html", "text/html"},
      {"json", "application/json"},
  }};
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return type;
  }
  return "application/octet-stream";
}

}  // namespace vendari::web_server::assets
