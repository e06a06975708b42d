// A stand-in for the cloud on this machine: the REST API and the queue's consumer endpoint on
// loopback, with a throwaway CA. It accepts every agent, and each line read from standard input
// is published to the agent as one request (the line is the request's JSON text).
//
//   vendari-cloud-simulator [--api-port 18443] [--queue-port 18444] [--channel c2c-local]
//
// It prints "api URL", "queue URL", "ca FILE" (give it to the agent as SSL_CERT_FILE) and
// "ready", then runs until it is interrupted.
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "fakes/fake_api_server.hpp"
#include "fakes/fake_queue_server.hpp"
#include "fakes/test_pki.hpp"
#include "parts/encoding.hpp"

int main(int argc, char** argv) {
  using namespace vendari;
  CLI::App app("Local stand-in for the cloud's REST API and message queue");
  std::uint16_t api_port = 18443;
  std::uint16_t queue_port = 18444;
  std::string channel = "c2c-local";
  app.add_option("--api-port", api_port, "Port of the REST API (HTTPS on 127.0.0.1)");
  app.add_option("--queue-port", queue_port, "Port of the queue endpoint (WSS on 127.0.0.1)");
  app.add_option("--channel", channel, "Command-and-control channel given to every agent");
  CLI11_PARSE(app, argc, argv);

  // Signals are taken by sigwait below, on this thread only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const auto& pki = fakes::TestPki::instance();
  fakes::FakeApiServer api(pki.localhost, api_port);
  fakes::FakeQueueServer queue(pki.localhost, queue_port);
  api.reply(
      "POST", "/agent/authenticate",
      fakes::HttpReply{.body = nlohmann::json{{"commandAndControlChannel",
                                               {{"channel", channel}, {"token", "local-token"}}}}
                                   .dump()});

  std::cout << "api " << api.base_url() << "\nqueue " << queue.base_url() << "\nca "
            << pki.ca_file.string() << "\nready" << std::endl;

  std::thread publisher([&queue] {
    std::string line;
    for (int id = 1; std::getline(std::cin, line); ++id) {
      if (line.empty()) continue;
      queue.push_text(nlohmann::json{{"messageId", "local-" + std::to_string(id)},
                                     {"payload", parts::encoding::encode_base64(line)}}
                          .dump());
    }
  });
  publisher.detach();

  int signal = 0;
  sigwait(&stop_signals, &signal);
  return 0;
}
