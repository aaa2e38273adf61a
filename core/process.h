// Running external tools. Always an argument list (no shell), the program found through the
// search path, and the whole process group killed when the context ends. Children inherit only
// their standard streams: every other descriptor is closed at exec.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kavro::process {

// Where a child's standard output goes.
enum class Output {
  Null,     // /dev/null
  Pipe,     // a pipe the caller reads (stdout_fd)
  Combined, // a pipe carrying standard output and standard error together
  Pty,      // a new pseudo-terminal, the child's controlling terminal in a session of its own;
            // standard input, output and error all on it, the master side in stdout_fd
};

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH unless it holds a '/'
  Output output = Output::Pipe;
  bool stderr_to_null = true;     // with Pipe: standard error to /dev/null (else inherited)
  std::optional<std::string> dir;
  // Extra environment entries ("KEY=value") on top of the agent's own.
  std::vector<std::string> env;
  std::string stdin_data;          // written to standard input, then closed (not with Pty)
};

// The exit of a finished child: "exit status N" or "signal: killed" as its error text.
struct ExitStatus {
  int code = -1;    // exit code, -1 when killed by a signal
  int signal = 0;   // terminating signal, 0 when it exited
  bool success() const { return code == 0; }
};

// A started child.
class Process {
 public:
  ~Process();  // kills the group and reaps the child when Wait was not called
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Read side of the child's output (pipe or pty master); -1 with Output::Null. Owned here.
  int stdout_fd() const { return out_fd_; }

  // Waits for the child to end. Success for exit status 0. When the context ended first the
  // group has been killed and the error wraps the context's ("signal: killed" text wrapped
  // around ErrCanceled()/ErrDeadlineExceeded(), so IsContextError holds); otherwise
  // "exit status N" or "signal: NAME".
  Error Wait();
  const ExitStatus& status() const { return status_; }

  // Kills the whole process group now.
  void Kill();

  struct Shared;

 private:
  friend Result<std::unique_ptr<Process>> Start(const Ctx&, const Command&);
  Process() = default;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool waited_ = false;
  ExitStatus status_;
  Ctx ctx_;
  uint64_t reg_ = 0;
  std::shared_ptr<Shared> shared_;
};

// Starts cmd bound to ctx. Errors: `exec: "nmap": executable file not found in $PATH`,
// or "fork/exec PATH: cause".
Result<std::unique_ptr<Process>> Start(const Ctx& ctx, const Command& cmd);

// Default bound on captured output.
constexpr size_t kMaxOutput = 8 << 20;

struct RunResult {
  std::string output;
  ExitStatus status;
};

// Runs to completion capturing standard output (Output::Pipe) or output and error together
// (Output::Combined). The error is Wait()'s, or "output exceeds N bytes" (the child is killed).
// The captured output is returned with the error too, as far as it was read.
Error Run(const Ctx& ctx, const Command& cmd, RunResult* result, size_t max_output = kMaxOutput);

// Shorthands: standard output of argv; output and error together.
Result<std::string> Output(const Ctx& ctx, std::vector<std::string> argv);
Result<std::string> CombinedOutput(const Ctx& ctx, std::vector<std::string> argv);

// Starts argv detached: its own session, standard input from /dev/null, output and error
// appended to log_path (or /dev/null when empty), never waited for and not killed with the
// agent. The child is reparented to init, so no zombie is left behind.
Error StartDetached(const std::vector<std::string>& argv, const std::string& log_path = "",
                    const std::vector<std::string>& env = {});

// Looks a program up in PATH like a shell would; the error reads
// `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& name);

}  // namespace kavro::process
