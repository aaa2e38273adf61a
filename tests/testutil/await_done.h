// Waiting in a test for an operation that completes through a continuation (a server's stop, a
// tool run).
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "core/error.h"

namespace kavro::testutil {

// Calls start with a continuation and waits until the continuation has run; the value it was
// given. Never call it on the loop when the continuation comes from the loop.
template <class T>
T Await(const std::function<void(std::function<void(T)>)>& start) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  start([p](T value) { p->set_value(std::move(value)); });
  return f.get();
}

// The same for a continuation that is given an error.
inline Error AwaitDone(const std::function<void(std::function<void(Error)>)>& start) { return Await<Error>(start); }

}  // namespace kavro::testutil
