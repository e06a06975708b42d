/*
 * Renders check outcomes as text for a person or as one JSON document, and leaves printing to the
 * caller.
 */
#include "check/report.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vendari::check::report {

std::string as_text(const std::vector<Outcome>& outcomes) {
  std::string text;
  for (const auto& outcome : outcomes) {
    text += fmt::format("{} {}: {}", outcome.passed ? "\u2713" : "\u2717", outcome.check,
                        outcome.detail);
    // A failed check without a remedy ends after its detail; a passed one shows no remedy here,
    // though the JSON still carries it.
    if (!outcome.passed && !outcome.remedy.empty()) text += " \u2192 " + outcome.remedy;
    text += '\n';
  }
  const auto failed = std::ranges::count(outcomes, false, &Outcome::passed);
  // An empty list has no failures, so it reads "All 0 checks passed."; one failure in five reads
  // "1 of 5 checks failed."
  if (failed == 0) {
    text += fmt::format("All {} checks passed.\n", outcomes.size());
  } else {
    text += fmt::format("{} of {} checks failed.\n", failed, outcomes.size());
  }
  return text;
}

std::string as_json(const std::vector<Outcome>& outcomes) {
  // Starts as an explicit array, so no outcomes give [] and not null.
  auto checks = nlohmann::json::array();
  for (const auto& outcome : outcomes) {
    checks.push_back({{"check", outcome.check},
                      {"passed", outcome.passed},
                      {"detail", outcome.detail},
                      {"remedy", outcome.remedy}});
  }
  const nlohmann::json document{{"passed", all_passed(outcomes)}, {"checks", std::move(checks)}};
  // What the checks found may quote a peer's bytes: they go out with replacement characters.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
}

}  // namespace vendari::check::report
