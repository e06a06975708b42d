#pragma once
#include <cstdint>
#include <memory>

#include "parts/runtime/async_mutex.hpp"

// State that the command-and-control tasks share.
//
// Lock order: every task that takes more than one of these locks takes them in this order and
// no other:
//   ConnectionMode -> command-and-control socket slot -> ping counter
//   ConnectionMode -> socket slot -> shared channel manager -> its channel map -> one channel
// `program_logs_current` is taken only after the channel map has been released.
namespace vendari::parts::cc::cc_global {

enum class ConnectionMode : std::uint8_t {
  Online = 0,      // the last authentication succeeded
  Autonomous = 1,  // the last one failed, or none has succeeded since start
};

using SharedConnectionMode = std::shared_ptr<runtime::AsyncMutex<ConnectionMode>>;

}  // namespace vendari::parts::cc::cc_global
