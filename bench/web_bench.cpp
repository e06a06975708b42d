// The app screen's server alone, as the agent runs it (its runtime, the embedded page, a fresh
// engine client per apps request), for bench/web.sh to load:
//   vendari-web-bench ENGINE_JSON CONFIG_FILE
// Listens on 127.0.0.1 on a free port, prints "port N" once it does, and serves until killed.
#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "parts/cc/cc_global.hpp"
#include "parts/deploy/engine_client.hpp"
#include "parts/runtime.hpp"
#include "parts/runtime/async_mutex.hpp"
#include "testkit/engine_description.hpp"
#include "testkit/run_until.hpp"
#include "web_server.hpp"
#include "web_server/assets.hpp"

int main(int argc, char** argv) {
  using namespace vendari;
  CLI::App app("Serves the app screen for bench/web.sh");
  std::string engine_file;
  std::string config_file;
  app.add_option("engine", engine_file, "engine.json of scripts/test-engine.sh")->required();
  app.add_option("config", config_file, "the agent's configuration file")->required();
  CLI11_PARSE(app, argc, argv);

  const auto engine = testkit::read_engine_description(engine_file);
  static parts::runtime::Runtime runtime;
  auto mode = std::make_shared<parts::runtime::AsyncMutex<parts::cc::cc_global::ConnectionMode>>(
      parts::cc::cc_global::ConnectionMode::Online);
  static web_server::WebServer server({
      .listen = {net::ip::address_v4::loopback(), 0},
      .connection_mode = mode,
      .engine = [socket = engine.socket]()
          -> std::unique_ptr<parts::deploy::engine_client::EngineClient> {
        return std::make_unique<parts::deploy::engine_client::SocketEngineClient>(
            socket, std::chrono::seconds(120));
      },
      .config_file = config_file,
      .files = &web_server::assets::page_files(),
      .blocking = runtime.blocking_executor(),
      .limits = {},
  });
  net::co_spawn(runtime.executor(), server.start(), parts::runtime::log_if_thrown("web server"));
  if (!testkit::wait_until([] { return server.port() != 0; })) return 1;
  std::cout << "port " << server.port() << std::endl;
  runtime.join();
}
