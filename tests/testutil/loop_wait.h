// Waiting for the loop, as only a test may: the agent itself never waits for it.
#pragma once

#include <functional>

namespace kavro::testutil {

// Runs fn on the loop and waits for it to finish, and for what fn posted; runs it at once when
// called on the loop. What fn throws is thrown again here.
void RunOnLoop(const std::function<void()>& fn);

// Waits until the loop has run everything posted before this call (not from the loop).
void DrainLoop();

}  // namespace kavro::testutil
