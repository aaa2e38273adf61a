// Where background work reports a failure that has no caller to return it to: a task that threw
// on the loop, the pool or a process thread, or a pool item that no thread could take. The
// logger sits above the core and installs the reporter as it is loaded (an ERROR record
// "Background task failed" with the task and the error); a program without the logger gets a
// plain line on standard error.
#pragma once

#include <string_view>

namespace kavro {

using FailureReporter = void (*)(std::string_view task, std::string_view error);

// Every report from here on goes to reporter (null: back to standard error). Safe from any
// thread.
void SetFailureReporter(FailureReporter reporter);

void ReportBackgroundFailure(std::string_view task, std::string_view error);

}  // namespace kavro
