#include "parts/tls.hpp"

namespace vendari::parts::tls {

CaLocations ca_locations_from(const char* cert_file, const char* cert_dir) {
  CaLocations locations;
  if (cert_file != nullptr && *cert_file != '\0') locations.file = cert_file;
  if (cert_dir != nullptr && *cert_dir != '\0') locations.directory = cert_dir;
  return locations;
}

std::shared_ptr<boost::asio::ssl::context> make_client_context(const CaLocations& locations) {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  context->set_options(boost::asio::ssl::context::default_workarounds |
                       boost::asio::ssl::context::no_tlsv1 | boost::asio::ssl::context::no_tlsv1_1);
  context->set_verify_mode(boost::asio::ssl::verify_peer);
  if (locations.system_default()) {
    context->set_default_verify_paths();
  } else {
    // A missing or unreadable bundle leaves the store empty: every peer is then refused, which
    // is the safe outcome of a broken trust setting.
    boost::system::error_code ignored;
    if (locations.file) context->load_verify_file(locations.file->string(), ignored);
    if (locations.directory) context->add_verify_path(locations.directory->string(), ignored);
  }
  return context;
}

}  // namespace vendari::parts::tls
