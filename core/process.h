// Running external tools. Always an argument list (no shell), the program found through the
// search path, and the whole process group killed when the context ends. Children inherit only
// their standard streams: every other descriptor is closed at exec.
//
// RunAsync and Follow never block: the output is read by the loop's reactor and the exit seen
// through a pidfd, and no helper thread is started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  // Written to standard input, then closed (not with Pty). What the pipe does not take at once
  // is written by RunAsync or Follow while they read the output (by Wait otherwise).
  std::string stdin_data;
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

  // Waits for the child to end (writing what is left of its standard input first). Success
  // for exit status 0. When the context ended first the
  // group has been killed and the error wraps the context's ("signal: killed" text wrapped
  // around ErrCanceled()/ErrDeadlineExceeded(), so IsContextError holds); otherwise
  // "exit status N" or "signal: NAME".
  Error Wait();
  const ExitStatus& status() const { return status_; }

  // Kills the whole process group now.
  void Kill();

  // Hands the output descriptor over to the caller (-1 when there is none); the process no
  // longer closes it.
  int TakeOutput();
  // Hands over the standard input still to be written: its descriptor (non-blocking; -1 when
  // everything was written at start) and the bytes.
  int TakeInput(std::string* rest);

  struct Shared;

 private:
  friend Result<std::unique_ptr<Process>> Start(const Ctx&, const Command&);
  Process() = default;
  void writeRestBlocking();
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;       // standard input not yet written whole
  std::string in_rest_;  // what is left of it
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

// How long a finished child's output is still read: until it has stayed quiet this long after
// the exit (a descendant may keep the pipe or terminal open and write on), at most limit.
struct Drain {
  Duration quiet = std::chrono::milliseconds(100);
  Duration limit = Duration::max();
};

// Receives the child's output as it arrives; returning false kills the group and discards the
// rest (it is still read, so the child never blocks on a full pipe).
using OutputFn = std::function<bool(std::string_view data)>;
// The end of a followed child: Wait()'s error and the exit status.
using ExitFn = std::function<void(Error err, ExitStatus status)>;

// Follows a started child without blocking: its output is read on the loop as it arrives, the
// rest of its standard input written, and its exit seen through a pidfd (or waited for on the
// pool where the kernel cannot open one). Once it has exited and its output has ended (or
// drained as above), done runs once on the loop. May be called from any thread.
void Follow(std::unique_ptr<Process> proc, OutputFn on_output, ExitFn done, Drain drain = {});

// Run without blocking: starts cmd and calls done on the loop with what Run would return (the
// start error too). May be called from any thread, the loop included.
using RunDone = std::function<void(Error err, RunResult result)>;
void RunAsync(const Ctx& ctx, const Command& cmd, size_t max_output, RunDone done);

// Opens a pidfd for pid (-1 with errno set where the kernel has none). Replaceable for tests.
using PidfdOpenFn = std::function<int(pid_t pid)>;
PidfdOpenFn& PidfdOpen();

// Starts argv detached: its own session, standard input from /dev/null, output and error
// appended to log_path (or /dev/null when empty), never waited for and not killed with the
// agent. The child is reparented to init, so no zombie is left behind.
Error StartDetached(const std::vector<std::string>& argv, const std::string& log_path = "",
                    const std::vector<std::string>& env = {});

// Looks a program up in PATH like a shell would; the error reads
// `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& name);

}  // namespace kavro::process
