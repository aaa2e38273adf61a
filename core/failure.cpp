#include "core/failure.h"

#include <unistd.h>

#include <atomic>
#include <string>

namespace kavro {

namespace {

// Constant-initialised: a report made while the program's objects are still being set up
// finds it ready.
constinit std::atomic<FailureReporter> g_reporter{nullptr};

void toStandardError(std::string_view task, std::string_view error) {
  std::string line = "Background task failed task=";
  line.append(task).append(" error=").append(error).append("\n");
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

void SetFailureReporter(FailureReporter reporter) { g_reporter.store(reporter, std::memory_order_release); }

void ReportBackgroundFailure(std::string_view task, std::string_view error) {
  FailureReporter reporter = g_reporter.load(std::memory_order_acquire);
  (reporter ? reporter : toStandardError)(task, error);
}

}  // namespace kavro
