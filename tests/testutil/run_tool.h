// Running a program from a test's or a bench's own thread and waiting for its end: the one
// runner (process::RunAsync) follows it from the loop, and this thread waits for the outcome.
// Never call these on the loop.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/loop.h"
#include "core/process.h"

namespace kavro::testutil {

// Runs cmd to its end: the run's error, and in result what was read (also with an error).
inline Error RunWait(const Ctx& ctx, const process::Command& cmd, process::RunResult* result,
                     size_t max_output = process::kMaxOutput) {
  // The run is followed from the loop: waiting for it there would never end.
  if (loop::OnLoop()) return Error::New("tool run would block the event loop: " + (cmd.argv.empty() ? "" : cmd.argv[0]));
  auto outcome = std::make_shared<std::promise<std::pair<Error, process::RunResult>>>();
  auto reported = outcome->get_future();
  process::RunAsync(ctx, cmd, max_output, [outcome](Error err, process::RunResult r) {
    outcome->set_value({std::move(err), std::move(r)});
  });
  auto [err, r] = reported.get();
  *result = std::move(r);
  return err;
}

// The standard output of argv (standard error to /dev/null), or the run's error.
inline Result<std::string> Output(const Ctx& ctx, std::vector<std::string> argv) {
  process::Command cmd;
  cmd.argv = std::move(argv);
  process::RunResult r;
  if (Error e = RunWait(ctx, cmd, &r)) return e;
  return std::move(r.output);
}

// Standard output and error together, or the run's error.
inline Result<std::string> CombinedOutput(const Ctx& ctx, std::vector<std::string> argv) {
  process::Command cmd;
  cmd.argv = std::move(argv);
  cmd.output = process::Output::Combined;
  process::RunResult r;
  if (Error e = RunWait(ctx, cmd, &r)) return e;
  return std::move(r.output);
}

}  // namespace kavro::testutil
