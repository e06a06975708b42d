// Wall time and peak memory of the agent's side of one bundle deployment (see
// bench/bundle_extract.sh, which makes the archive and serves it):
//   bundle_bench URL PROGRAMS_DIR [--rounds N]
// Each round measures three phases, each from a programs directory without the bundle of the
// round before, so that no phase pays for deleting it:
//   download: the archive into a file beside the bundle directory, as ZipManager fetches it;
//   unpack: that file unpacked by ZipManager and put in place, what `bsdtar -xf` is compared to;
//   deploy: download_and_extract_zip, both in one, whose peak memory must not grow with the
//   bundle.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/bundle.hpp"
#include "parts/logging.hpp"
#include "parts/network/http_client.hpp"
#include "parts/network/tls.hpp"
#include "parts/network/transport.hpp"
#include "testkit/run_task.hpp"

namespace {

using namespace vendari;
using namespace vendari::parts;
using bench::status_kb;
using testkit::run_task;

// Starts a new peak: the kernel sets VmHWM back to the present resident size.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Phase {
  double seconds = 0;
  long resident_before_kb = 0;
  long peak_kb = 0;
};

template <class Work>
Phase measure(Work work) {
  reset_peak();
  Phase phase{.resident_before_kb = status_kb("VmRSS")};
  const auto started = std::chrono::steady_clock::now();
  work();
  phase.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  phase.peak_kb = status_kb("VmHWM");
  return phase;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("bundle download and unpacking benchmark");
  std::string url;
  std::string programs_dir;
  int rounds = 3;
  app.add_option("url", url, "the bundle's URL")->required();
  app.add_option("programs_dir", programs_dir, "where the bundle directory goes")->required();
  app.add_option("--rounds", rounds, "how many times to measure");
  CLI11_PARSE(app, argc, argv);
  logging::install(constants::LogLevel::Info);

  net::thread_pool blocking(4);
  // As the agent sets it up: the usual trust store, and no proxy for a loopback server.
  const network::transport::Transport transport{
      .tls = network::tls::make_client_context(network::tls::ca_locations_from(
          std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"))),
      .proxies = std::make_shared<const network::proxy::ProxySettings>()};
  deploy::bundle::ZipManager manager(settings::Paths{.programs_dir = programs_dir},
                                     blocking.get_executor(), transport);
  network::http_client::HttpClient http(transport);
  const std::filesystem::path programs(programs_dir);
  const auto archive = programs / "bench.zip";
  const auto mb = [](long kb) { return static_cast<double>(kb) / 1024.0; };
  for (int round = 1; round <= rounds; ++round) {
    std::filesystem::remove_all(programs / "bench");
    const Phase download = measure([&] {
      network::http_client::HttpRequest request{
          .url = url,
          .max_reply_bytes = std::numeric_limits<std::size_t>::max(),
          .body_file = archive};
      const auto reply = run_task(http.send(std::move(request)));
      if (!reply || reply->status != 200) throw std::runtime_error("the download failed");
    });
    const auto bundle_bytes = std::filesystem::file_size(archive);
    bool unpacked = false;
    const Phase unpack = measure([&] {
      auto staged = manager.unpack(archive, "bench");
      unpacked = staged && deploy::bundle::ZipManager::put_in_place(std::move(*staged));
    });
    std::filesystem::remove(archive);
    std::filesystem::remove_all(programs / "bench");
    bool deployed = false;
    const Phase full =
        measure([&] { deployed = run_task(manager.download_and_extract_zip(url, "bench")); });
    if (!unpacked || !deployed) {
      std::cerr << "the deployment failed; see the log\n";
      return 1;
    }
    std::cout << fmt::format(
        "round {}: bundle {:.1f} MB; download {:.3f} s, peak {:.1f} MB; unpack {:.3f} s, peak "
        "{:.1f} MB; deploy {:.3f} s, peak {:.1f} MB (resident before {:.1f} MB)\n",
        round, static_cast<double>(bundle_bytes) / 1048576.0, download.seconds,
        mb(download.peak_kb), unpack.seconds, mb(unpack.peak_kb), full.seconds, mb(full.peak_kb),
        mb(full.resident_before_kb));
  }
  return 0;
}
