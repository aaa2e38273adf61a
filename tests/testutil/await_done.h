// Waiting in a test for an operation that completes through a continuation (a server's stop).
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "core/error.h"

namespace kavro::testutil {

// Calls start with a continuation and waits until the continuation has run; its error.
inline Error AwaitDone(const std::function<void(std::function<void(Error)>)>& start) {
  auto p = std::make_shared<std::promise<Error>>();
  auto f = p->get_future();
  start([p](Error err) { p->set_value(std::move(err)); });
  return f.get();
}

}  // namespace kavro::testutil
