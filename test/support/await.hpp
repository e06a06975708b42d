#pragma once
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "parts/net.hpp"

namespace vendari::test_support {

// Runs one coroutine to its end on a fresh io_context and gives its result (or rethrows).
template <class T>
T run_task(net::awaitable<T> task) {
  net::io_context io;
  std::exception_ptr thrown;
  const auto done = [&](std::exception_ptr error) { thrown = error; };
  if constexpr (std::is_void_v<T>) {
    net::co_spawn(io, std::move(task), done);
    io.run();
    if (thrown) std::rethrow_exception(thrown);
  } else {
    std::optional<T> result;
    auto keep = [&]() -> net::awaitable<void> { result.emplace(co_await std::move(task)); };
    net::co_spawn(io, keep, done);
    io.run();
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*result);
  }
}

}  // namespace vendari::test_support
