#pragma once
#include <optional>
#include <string_view>
#include <vector>

// The app screen's page files: a directory tree compiled into the executable, addressed by
// paths relative to its root.
namespace vendari::web_server::assets {

struct File {
  std::string_view path;   // relative, "/"-separated, no "." or empty segments: "assets/a.css"
  std::string_view bytes;  // static storage
};

class Bundle {
 public:
  explicit Bundle(std::vector<File> files) : files_(std::move(files)) {}

  // The file that `path` names, compared segment by segment as file-system paths compare:
  // case-sensitive; repeated or trailing "/" and "." segments after the first one make no
  // difference; ".." is an ordinary name; a path that starts with "/" or "./" names nothing.
  std::optional<std::string_view> find(std::string_view path) const;

 private:
  std::vector<File> files_;
};

// The files of the repository's web/ directory, embedded at build time.
const Bundle& page_files();

// The Content-Type for a request path, from the text after its last "." (the whole path when
// it has none), compared case-sensitively; anything unknown is "application/octet-stream".
std::string_view content_type_for(std::string_view request_path);

}  // namespace vendari::web_server::assets
