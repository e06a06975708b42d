#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

// The values that differ between production and tests. Only main fills them from the build
// settings; every service is handed the part it needs.
namespace vendari::parts::settings {

struct Endpoints {
  std::string api_base_url;  // https, no trailing slash: the cloud REST API
  std::string mq_base_url;   // wss, no trailing slash: the message-queue consumer endpoint
};

struct Paths {
  std::filesystem::path config_file;    // "config/default.yml", relative to the working directory
  std::filesystem::path docker_socket;  // the container engine's Unix socket
  std::filesystem::path programs_dir;   // bundles, one directory per program
  std::filesystem::path wireguard_dir;  // holds the interface file
  std::filesystem::path boot_dir = "/boot";  // holds the kernel's build configuration
};

// Every rhythm of the agent; the defaults are the production values.
struct Timings {
  std::chrono::milliseconds authenticate_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds online_check_period{std::chrono::seconds(4)};
  std::chrono::milliseconds pinger_pause{std::chrono::seconds(2)};
  std::chrono::milliseconds connector_pause{std::chrono::seconds(2)};
  // Connecting, TLS and the WebSocket upgrade of the command-and-control link, together.
  std::chrono::milliseconds link_handshake_limit{std::chrono::seconds(30)};
  // Before a program's container is removed, so its log streaming can wind down first.
  std::chrono::milliseconds container_removal_pause{std::chrono::seconds(8)};
  // From connecting to the engine to the end of its reply head (a streamed body has no limit),
  // so that a hung engine cannot hold up command and control for ever.
  std::chrono::milliseconds engine_request_limit{std::chrono::seconds(120)};
  // The program state report while the agent is online.
  std::chrono::milliseconds program_state_period{std::chrono::seconds(5)};
  // After a deployment has started its container, before log streaming is asked to restart, so
  // that the container is under way when its logs are first followed.
  std::chrono::milliseconds deployment_settle_pause{std::chrono::seconds(3)};
  // After a single log line has gone to a log channel, with the channel manager still held.
  std::chrono::milliseconds log_line_pause{std::chrono::milliseconds(500)};
  // The longest a child process may run: `ip`, `sysctl` and `uname`, and `wg-quick`, whose
  // hooks may take a while. A child still running then is stopped with its process group.
  std::chrono::milliseconds tool_limit{std::chrono::seconds(15)};
  std::chrono::milliseconds wg_quick_limit{std::chrono::minutes(1)};
  // A WireGuard refresh: between taking the interface down and writing its new file.
  std::chrono::milliseconds wireguard_restart_pause{std::chrono::seconds(5)};
  // A refresh that starts in this span of local time (from 05:00:00 to 05:02:59) does nothing.
  std::chrono::seconds wireguard_quiet_from{std::chrono::hours(5)};
  std::chrono::seconds wireguard_quiet_for{std::chrono::minutes(3)};
  // The log channels: how often the grants are asked for again; the rest before each
  // keep-alive sweep; the pause after pinging a channel that leaves pings unanswered. (Frames
  // from the cloud are taken as they arrive, with no rhythm of their own.)
  std::chrono::milliseconds channel_refresh_period{std::chrono::seconds(5)};
  // Asking the cloud for the channel grants, connecting included. The first ask holds up the
  // start of command and control, every later one the channel refresh.
  std::chrono::milliseconds channel_grants_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds channel_keep_alive_pause{std::chrono::seconds(3)};
  std::chrono::milliseconds channel_unanswered_ping_pause{std::chrono::seconds(2)};
  // After each chunk of a program's batch of log messages.
  std::chrono::milliseconds channel_chunk_pause{std::chrono::milliseconds(10)};
  // A write on a log channel (a chunk of a batch, a line, a ping): one the peer does not take
  // within it closes the channel, so a peer that stops reading holds the channel manager, and
  // whoever waits for it, no longer.
  std::chrono::milliseconds channel_write_limit{std::chrono::seconds(30)};
  // Opening a log channel: connecting and TLS within it, then the upgrade within it.
  std::chrono::milliseconds channel_open_limit{std::chrono::seconds(30)};
  // A program-logs task that ended by itself is started again, at most this often.
  std::chrono::milliseconds logs_restart_spacing{std::chrono::seconds(5)};
  // The longest a program's batch of log lines waits before it goes to the channel.
  std::chrono::milliseconds log_batch_period{std::chrono::seconds(1)};
  // After a batch has gone to a found channel, before the program's next batch.
  std::chrono::milliseconds log_batch_pause{std::chrono::milliseconds(500)};
  // Before a program's log is requested again from its stored position.
  std::chrono::milliseconds log_backtrack_pause{std::chrono::seconds(6)};
  // How often a program whose container stopped is looked at, until it runs again.
  std::chrono::milliseconds stopped_container_recheck{std::chrono::seconds(2)};
};

// What one code bundle may take; the defaults are the production values.
struct BundleLimits {
  // Free space that must remain on the programs' file system once a bundle is unpacked: the
  // log positions live there too, and often the configuration.
  std::uint64_t disk_reserve_bytes = std::uint64_t{64} << 20;
  // Inodes that must remain free there, for the same reason: each write of a log position or of
  // the configuration makes a new file. As many as the byte reserve holds at the usual ratio of
  // ext4, one inode per 16 kB.
  std::uint64_t disk_reserve_inodes = 4096;
  // Entries of one archive, directories and skipped ones included.
  std::size_t max_entries = 100'000;
  // Directories one bundle creates, the parents that its names only imply included. A name of a
  // hundred bytes can imply dozens of directories, each a block and an inode that no entry
  // count sees; code bundles need a few hundred.
  std::size_t max_directories = 4096;
  // Directory levels below the bundle directory. Walking or deleting a tree keeps one open
  // directory per level, and the paths stay far below PATH_MAX; code bundles nest a dozen.
  std::size_t max_depth = 32;
};

// Where the per-program log positions are kept.
inline std::filesystem::path log_positions_dir(const Paths& paths) {
  return paths.programs_dir / "log_positions";
}

struct AgentSettings {
  Endpoints endpoints;
  Paths paths;
  Timings timings;
  BundleLimits bundle_limits;
  std::string architecture;  // reported to the cloud: "armv7" for the shipped build
  std::uint16_t web_port = 80;
};

}  // namespace vendari::parts::settings
