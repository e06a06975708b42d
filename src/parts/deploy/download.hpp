#pragma once
#include <cstddef>
#include <filesystem>
#include <string>

#include "parts/net.hpp"
#include "parts/network/transport.hpp"

// Fetching a program's code bundle over HTTP or HTTPS into a file, with its log lines.
namespace vendari::parts::deploy::download {

// Downloads `url` through `transport` into the file `into`, which gets the body only whole,
// following redirects and taking at most `max_bytes` of body; `program_id` names the program in
// the log lines. True once the whole body of a successful answer is in the file; otherwise false
// after an error line that shows the URL without what may be a credential. The download has no
// time limit of its own. A download in plain HTTP, which anyone on the way may read or change, is
// logged as a warning.
net::awaitable<bool> download_bundle(network::transport::Transport transport, std::string url,
                                     std::string program_id, std::filesystem::path into,
                                     std::size_t max_bytes);

}  // namespace vendari::parts::deploy::download
