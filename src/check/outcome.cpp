/*
 * Builds the outcomes, a passed one with its remedy left empty, and sums up a list of them.
 */
#include "check/outcome.hpp"

#include <algorithm>

namespace vendari::check {

// True for an empty list too, as no outcome in it failed.
bool all_passed(const std::vector<Outcome>& outcomes) {
  return std::ranges::all_of(outcomes, &Outcome::passed);
}

Outcome passed(std::string_view check, std::string detail) {
  return {.check = std::string(check), .passed = true, .detail = std::move(detail), .remedy = {}};
}

Outcome failed(std::string_view check, std::string detail, std::string remedy) {
  return {.check = std::string(check),
          .passed = false,
          .detail = std::move(detail),
          .remedy = std::move(remedy)};
}

}  // namespace vendari::check
