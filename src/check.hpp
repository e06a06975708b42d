#pragma once
#include <vector>

#include "check/outcome.hpp"
#include "parts/net.hpp"

// `vendari check`: for a person at a device that does not come online, everything the agent needs
// looked at one thing at a time, each with what was found and what to do about a failure. It
// reads what the agent reads and asks what the agent asks, and changes nothing: no file is
// written, no command of the agent's is run (sudo is asked whether it would run them), and the
// queue is only reached, never subscribed to.
namespace vendari::check {

// Every check, in the order a person would fix them; one that needs an earlier one that failed
// fails too, saying which. Runs on the caller's executor.
net::awaitable<std::vector<Outcome>> run_checks(CheckParts parts);

}  // namespace vendari::check
