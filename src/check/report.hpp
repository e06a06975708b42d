#pragma once
#include <string>
#include <vector>

#include "check/outcome.hpp"

// How `vendari check` shows its outcomes: one line per check for a person, or JSON for tooling.
namespace vendari::check::report {

// "✓ engine: API 1.41, engine 20.10.24" or "✗ engine: ... → start the container engine", one
// line each, then a line that sums them up.
std::string as_text(const std::vector<Outcome>& outcomes);

// {"passed": false, "checks": [{"check": "engine", "passed": false, "detail": "...",
// "remedy": "..."}, ...]}, on one line.
std::string as_json(const std::vector<Outcome>& outcomes);

}  // namespace vendari::check::report
