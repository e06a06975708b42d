/*
 * Passes a server task's failure on as an exception and flattens Beast header fields into a plain
 * map.
 */
#include "fakes/server_support.hpp"

#include <algorithm>
#include <cctype>

namespace vendari::fakes::server_support {

void rethrow(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
}

std::map<std::string, std::string> lower_cased_headers(const boost::beast::http::fields& fields) {
  std::map<std::string, std::string> headers;
  for (const auto& field : fields) {
    std::string name(field.name_string());
    // std::tolower is undefined for negative values, hence the unsigned char.
    std::ranges::transform(name, name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto [entry, added] = headers.try_emplace(std::move(name), field.value());
    // try_emplace leaves an existing entry untouched, so values "a" and "b" become "a, b".
    if (!added) (entry->second += ", ") += field.value();
  }
  return headers;
}

}  // namespace vendari::fakes::server_support
