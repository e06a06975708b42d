// Whole code bundles, ZIP archives from wherever the manifest points: unpacking one writes
// nothing outside the program's bundle directory, leaves no staging directory behind, keeps the
// previous bundle when it fails, and makes only plain files and directories.
//
// Run it through scripts/fuzz.sh, which gives it a temporary directory of its own: the check
// that nothing appears beside the scratch directory watches that whole temporary directory.
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include <sys/resource.h>

#include "fuzz/support.hpp"
#include "parts/deploy/bundle.hpp"
#include "parts/net.hpp"

namespace deploy = vendari::parts::deploy;
namespace fs = std::filesystem;
using vendari::fuzz::require;

namespace {

constexpr std::string_view kProgram = "p";
constexpr std::string_view kOldBundleFile = "previous-bundle.txt";
constexpr std::string_view kOldBundleText = "the bundle deployed before";

using Listing = std::set<std::pair<std::string, fs::file_type>>;

// Every path below `root` with its kind, links not followed; paths below `left_out` are left
// out.
Listing listing(const fs::path& root, const fs::path& left_out = {}) {
  Listing found;
  for (auto entry = fs::recursive_directory_iterator(root); entry != fs::end(entry); ++entry) {
    found.emplace(entry->path().lexically_relative(root).string(), entry->symlink_status().type());
    if (entry->path() == left_out) entry.disable_recursion_pending();
  }
  return found;
}

std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string content_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Scene {
  vendari::fuzz::ScratchDirectory scratch{"archive"};
  // A few levels down, so that a name climbing out a little lands where the listing sees it.
  fs::path programs_dir = scratch.path() / "a" / "b" / "programs";
  // The input as the download leaves it: a file, here outside the programs directory.
  fs::path archive = scratch.path() / "input.zip";
  vendari::net::thread_pool pool{1};
  // No transport: only the download would use one.
  deploy::bundle::ZipManager manager{vendari::parts::settings::Paths{.programs_dir = programs_dir},
                                     pool.get_executor(),
                                     vendari::parts::network::transport::Transport{}};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A few hundred bytes of bzip2 unpack to gigabytes; no file of the run may grow past this, and
  // a write beyond it fails instead of ending the process.
  rlimit file_size{};
  ::getrlimit(RLIMIT_FSIZE, &file_size);
  file_size.rlim_cur = 4 << 20;
  ::setrlimit(RLIMIT_FSIZE, &file_size);
  std::signal(SIGXFSZ, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scene scene;
  std::ofstream(scene.archive, std::ios::binary | std::ios::trunc)
      << vendari::fuzz::as_text(data, size);
  const fs::path bundle_dir = scene.programs_dir / kProgram;
  fs::create_directories(bundle_dir);
  std::ofstream(bundle_dir / kOldBundleFile) << kOldBundleText;
  const Listing old_bundle = listing(bundle_dir);

  const fs::path beside = scene.scratch.path().parent_path();
  const auto beside_before = names_in(beside);
  const auto outside_before = listing(scene.scratch.path(), bundle_dir);

  auto staged = scene.manager.unpack(scene.archive, std::string(kProgram));
  const bool unpacked = staged && deploy::bundle::ZipManager::put_in_place(std::move(*staged));

  require(names_in(beside) == beside_before, "nothing appears beside the scratch directory");
  require(listing(scene.scratch.path(), bundle_dir) == outside_before,
          "nothing but the bundle directory changes, and no staging directory is left");
  if (unpacked) {
    for (const auto& [path, type] : listing(bundle_dir)) {
      require(type == fs::file_type::regular || type == fs::file_type::directory,
              "the bundle holds plain files and directories only");
    }
  } else {
    require(listing(bundle_dir) == old_bundle &&
                content_of(bundle_dir / kOldBundleFile) == kOldBundleText,
            "a bundle that fails leaves the previous one as it was");
  }
  fs::remove_all(bundle_dir);
  return 0;
}
