#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "core/loop.h"
#include "core/text.h"

extern char** environ;

namespace kavro::process {

struct Process::Shared {
  std::mutex m;
  bool reaped = false;
  pid_t pid = -1;

  void kill() {
    std::lock_guard lk(m);
    if (reaped || pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
};

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool isExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGPIPE: return "broken pipe";
    default: return nullptr;
  }
}

// Marks every descriptor from 3 on close-on-exec in the child, whoever opened it.
void closeOnExecFrom3(int max_fd) {
#ifdef KAVRO_HAVE_SYS_CLOSE_RANGE
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
  for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void resetSignals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
}

std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    bool overridden = false;
    for (const auto& x : extra) {
      if (std::string_view(x).substr(0, x.find('=')) == key) overridden = true;
    }
    if (!overridden) out.emplace_back(kv);
  }
  for (const auto& x : extra) out.push_back(x);
  return out;
}

std::vector<char*> cArray(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A write to a pipe whose reader is gone must fail with EPIPE rather than end the agent, on
// whatever thread it happens (the loop and the pool block every signal; a caller of Run may not).
ssize_t writeNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w;
  do {
    w = ::write(fd, data, n);
  } while (w < 0 && errno == EINTR);
  int err = errno;
  if (w < 0 && err == EPIPE && !sigismember(&old, SIGPIPE)) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      struct timespec zero {};
      ::sigtimedwait(&pipe_set, nullptr, &zero);
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

constexpr size_t kWriteFailed = static_cast<size_t>(-1);

// Writes data from off on until it is all written or the descriptor would block; the new
// offset, or kWriteFailed once the reader is gone.
size_t writeSome(int fd, const std::string& data, size_t off) {
  while (off < data.size()) {
    ssize_t w = writeNoSigpipe(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EAGAIN) break;
    if (w <= 0) return kWriteFailed;
    off += static_cast<size_t>(w);
  }
  return off;
}

Error exitError(const ExitStatus& st) {
  if (st.signal) {
    const char* name = signalName(st.signal);
    return Error::New(std::string("signal: ") + (name ? name : std::to_string(st.signal).c_str()));
  }
  return Error::New("exit status " + std::to_string(st.code));
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  auto notFound = [&] { return Error::New("exec: \"" + name + "\": executable file not found in $PATH"); };
  if (name.empty()) return notFound();
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return name;
    return Error::New("exec: \"" + name + "\": " + ErrnoText(errno ? errno : ENOENT));
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  for (const auto& dir : text::Split(p, ':')) {
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutable(cand)) return cand;
  }
  return notFound();
}

Result<std::unique_ptr<Process>> Start(const Ctx& ctx, const Command& cmd) {
  if (cmd.argv.empty()) return Error::New("exec: no command");
  if (Error e = ctx->Err()) return e;
  auto path = LookPath(cmd.argv[0]);
  if (!path) return path.error();

  std::vector<std::string> argv_s = cmd.argv;
  std::vector<std::string> env_s = mergedEnv(cmd.env);
  std::vector<char*> argv = cArray(argv_s);
  std::vector<char*> envp = cArray(env_s);
  int max_fd = static_cast<int>(::sysconf(_SC_OPEN_MAX));
  if (max_fd <= 0 || max_fd > 65536) max_fd = 65536;

  int out_r = -1, out_w = -1, in_r = -1, in_w = -1, err_r = -1, err_w = -1, devnull = -1, master = -1;
  std::string slave_name;
  auto cleanup = [&] {
    for (int* fd : {&out_r, &out_w, &in_r, &in_w, &err_r, &err_w, &devnull, &master}) closeFd(*fd);
  };
  auto fail = [&](std::string_view step) {
    int err = errno;
    cleanup();
    return ErrnoError(step, err);
  };

  devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return fail("open /dev/null");
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) return fail("pipe");
  err_r = p[0];
  err_w = p[1];
  if (cmd.output == Output::Pipe || cmd.output == Output::Combined) {
    if (::pipe2(p, O_CLOEXEC) < 0) return fail("pipe");
    out_r = p[0];
    out_w = p[1];
  } else if (cmd.output == Output::Pty) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return fail("open pty");
    if (::grantpt(master) < 0 || ::unlockpt(master) < 0) return fail("unlock pty");
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) return fail("pty name");
    slave_name = name;
  }
  if (!cmd.stdin_data.empty() && cmd.output != Output::Pty) {
    if (::pipe2(p, O_CLOEXEC) < 0) return fail("pipe");
    in_r = p[0];
    in_w = p[1];
  }

  pid_t pid = ::fork();
  if (pid < 0) return fail("fork/exec " + *path);
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    resetSignals();
    int in_fd = in_r >= 0 ? in_r : devnull, o_fd = devnull, e_fd = devnull;
    if (cmd.output == Output::Pty) {
      ::setsid();
      int slave = ::open(slave_name.c_str(), O_RDWR);
      if (slave < 0) goto fail_child;
      ::ioctl(slave, TIOCSCTTY, 0);
      in_fd = o_fd = e_fd = slave;
    } else {
      ::setpgid(0, 0);
      if (out_w >= 0) o_fd = out_w;
      if (cmd.output == Output::Combined) e_fd = out_w;
      else if (!cmd.stderr_to_null) e_fd = 2;
    }
    // dup2 clears close-on-exec on the standard streams.
    if (::dup2(in_fd, 0) < 0 || ::dup2(o_fd, 1) < 0 || (e_fd != 2 && ::dup2(e_fd, 2) < 0)) goto fail_child;
    if (e_fd == 2) ::fcntl(2, F_SETFD, 0);
    if (cmd.dir && ::chdir(cmd.dir->c_str()) < 0) goto fail_child;
    closeOnExecFrom3(max_fd);
    ::execve(path->c_str(), argv.data(), envp.data());
  fail_child:
    int err = errno;
    (void)!::write(err_w, &err, sizeof err);
    ::_exit(127);
  }

  if (cmd.output != Output::Pty) ::setpgid(pid, pid);  // also from here: no race with kill
  closeFd(err_w);
  closeFd(out_w);
  closeFd(in_r);
  closeFd(devnull);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(err_r, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  closeFd(err_r);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    cleanup();
    return ErrnoError("fork/exec " + *path, child_errno);
  }

  std::unique_ptr<Process> proc(new Process());
  proc->pid_ = pid;
  proc->out_fd_ = cmd.output == Output::Pty ? master : out_r;
  master = out_r = -1;
  proc->shared_ = std::make_shared<Process::Shared>();
  proc->shared_->pid = pid;
  proc->ctx_ = ctx;
  std::weak_ptr<Process::Shared> weak = proc->shared_;
  proc->reg_ = ctx->OnDone([weak] {
    if (auto s = weak.lock()) s->kill();
  });

  if (in_w >= 0) {
    // What the pipe takes now is written here; the rest waits for whoever reads the output
    // (Run, Follow), so that the child can write while it reads.
    ::fcntl(in_w, F_SETFL, ::fcntl(in_w, F_GETFL) | O_NONBLOCK);
    size_t off = writeSome(in_w, cmd.stdin_data, 0);
    if (off == cmd.stdin_data.size() || off == kWriteFailed) {
      closeFd(in_w);
    } else {
      proc->in_fd_ = in_w;
      proc->in_rest_ = cmd.stdin_data.substr(off);
      in_w = -1;
    }
  }
  return proc;
}

Process::~Process() {
  closeFd(in_fd_);
  if (!waited_ && pid_ > 0) {
    Kill();
    Wait();
  }
  closeFd(out_fd_);
}

int Process::TakeOutput() { return std::exchange(out_fd_, -1); }

int Process::TakeInput(std::string* rest) {
  *rest = std::move(in_rest_);
  in_rest_.clear();
  return std::exchange(in_fd_, -1);
}

void Process::writeRestBlocking() {
  if (in_fd_ < 0) return;
  ::fcntl(in_fd_, F_SETFL, ::fcntl(in_fd_, F_GETFL) & ~O_NONBLOCK);
  writeSome(in_fd_, in_rest_, 0);
  in_rest_.clear();
  closeFd(in_fd_);
}

void Process::Kill() {
  if (shared_) shared_->kill();
}

Error Process::Wait() {
  if (waited_) return status_.success() ? Error() : exitError(status_);
  waited_ = true;
  writeRestBlocking();
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  {
    std::lock_guard lk(shared_->m);
    shared_->reaped = true;
  }
  if (ctx_) ctx_->Unregister(reg_);
  if (r < 0) return ErrnoError("wait", errno);
  if (WIFEXITED(st)) status_.code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) {
    status_.code = -1;
    status_.signal = WTERMSIG(st);
  }
  if (status_.success()) return Error();
  Error e = exitError(status_);
  if (ctx_ && ctx_->Done()) return Error::WithCause(e.text(), ctx_->Err());
  return e;
}

// ---- following a child from the loop ---------------------------------------------------------

PidfdOpenFn& PidfdOpen() {
#ifdef KAVRO_HAVE_SYS_PIDFD_OPEN
  static PidfdOpenFn fn = [](pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); };
#else
  // C library headers without the call's number: children are waited for on the pool, as on a
  // kernel older than 5.3.
  static PidfdOpenFn fn = [](pid_t) {
    errno = ENOSYS;
    return -1;
  };
#endif
  return fn;
}

namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

// One followed child; lives on the loop, kept alive by its pending operations.
class Follower : public std::enable_shared_from_this<Follower> {
 public:
  Follower(std::unique_ptr<Process> proc, OutputFn on_output, ExitFn done, Drain drain)
      : proc_(std::move(proc)), on_output_(std::move(on_output)), done_(std::move(done)), drain_(drain) {}

  void Begin() {
    int out = proc_->TakeOutput();
    if (out >= 0) {
      out_.emplace(loop::IO(), out);
      read();
    } else {
      output_ended_ = true;
    }
    int in = proc_->TakeInput(&in_rest_);
    if (in >= 0) {
      in_.emplace(loop::IO(), in);
      write();
    }
    int pidfd = PidfdOpen()(proc_->pid());
    if (pidfd < 0) return waitOnPool();
    pidfd_.emplace(loop::IO(), pidfd);
    pidfd_->async_wait(Descriptor::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
      // Readable once the child has exited: the wait below returns at once.
      if (!ec) return self->exited(self->proc_->Wait());
      self->waitOnPool();
    });
  }

 private:
  // Without a pidfd (an old kernel) one pool item waits for the exit.
  void waitOnPool() {
    loop::Blocking([self = shared_from_this()]() mutable {
      Error err = self->proc_->Wait();
      // The reference goes along: the follower's loop objects must end on the loop.
      loop::Post([self = std::move(self), err] { self->exited(err); });
    });
  }

  void read() {
    out_->async_read_some(asio::buffer(buf_), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                          size_t n) {
      if (self->finished_) return;
      if (n > 0) {
        if (!self->discarding_ && self->on_output_ && !self->on_output_(std::string_view(self->buf_.data(), n))) {
          self->discarding_ = true;
          self->proc_->Kill();
        }
        if (self->exited_) self->armQuiet();
      }
      if (ec) {
        // The end of a pipe, or EIO once a terminal's last holder is gone.
        self->output_ended_ = true;
        self->maybeFinish();
        return;
      }
      self->read();
    });
  }

  void write() {
    asio::async_write(*in_, asio::buffer(in_rest_),
                      [self = shared_from_this()](const boost::system::error_code&, size_t) {
                        // Written whole, or the child stopped reading: either way the input ends.
                        boost::system::error_code ignored;
                        if (self->in_) self->in_->close(ignored);
                      });
  }

  void exited(Error err) {
    exited_ = true;
    exit_err_ = std::move(err);
    if (output_ended_) return maybeFinish();
    drain_until_ = drain_.limit == Duration::max() ? Clock::time_point::max() : Clock::now() + drain_.limit;
    armQuiet();
  }

  // After the exit, the output counts as ended once it stays quiet (or the drain limit passes).
  void armQuiet() {
    auto at = Clock::now() + drain_.quiet;
    if (at > drain_until_) at = drain_until_;
    quiet_.expires_at(at);
    quiet_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->finished_) return;
      self->output_ended_ = true;
      self->maybeFinish();
    });
  }

  void maybeFinish() {
    if (finished_ || !exited_ || !output_ended_) return;
    finished_ = true;
    boost::system::error_code ignored;
    quiet_.cancel();
    if (out_) out_->close(ignored);
    if (in_) in_->close(ignored);
    if (pidfd_) pidfd_->close(ignored);
    ExitFn done = std::move(done_);
    on_output_ = nullptr;
    if (done) done(exit_err_, proc_->status());
  }

  std::unique_ptr<Process> proc_;
  OutputFn on_output_;
  ExitFn done_;
  Drain drain_;
  std::optional<Descriptor> out_, in_, pidfd_;
  std::string in_rest_;
  asio::steady_timer quiet_{loop::IO()};
  Clock::time_point drain_until_ = Clock::time_point::max();
  std::array<char, 16384> buf_{};
  Error exit_err_;
  bool exited_ = false, output_ended_ = false, discarding_ = false, finished_ = false;
};

}  // namespace

void Follow(std::unique_ptr<Process> proc, OutputFn on_output, ExitFn done, Drain drain) {
  auto f = std::make_shared<Follower>(std::move(proc), std::move(on_output), std::move(done), drain);
  if (loop::OnLoop()) return f->Begin();
  loop::Post([f] { f->Begin(); });
}

void RunAsync(const Ctx& ctx, const Command& cmd, size_t max_output, RunDone done) {
  auto started = Start(ctx, cmd);
  if (!started) {
    loop::Post([done = std::move(done), err = started.error()] { done(err, RunResult{}); });
    return;
  }
  struct Capture {
    RunResult result;
    bool overflow = false;
  };
  auto cap = std::make_shared<Capture>();
  Follow(
      std::move(*started),
      [cap, max_output](std::string_view data) {
        if (cap->result.output.size() + data.size() > max_output) {
          cap->overflow = true;
          return false;
        }
        cap->result.output.append(data);
        return true;
      },
      [cap, max_output, done = std::move(done)](Error err, ExitStatus status) {
        cap->result.status = status;
        if (cap->overflow) err = Error::New("output exceeds " + std::to_string(max_output) + " bytes");
        done(std::move(err), std::move(cap->result));
      });
}

Error StartDetached(const std::vector<std::string>& argv_in, const std::string& log_path,
                    const std::vector<std::string>& env) {
  if (argv_in.empty()) return Error::New("exec: no command");
  auto path = LookPath(argv_in[0]);
  if (!path) return path.error();
  std::vector<std::string> argv_s = argv_in;
  std::vector<std::string> env_s = mergedEnv(env);
  std::vector<char*> argv = cArray(argv_s);
  std::vector<char*> envp = cArray(env_s);
  int max_fd = static_cast<int>(::sysconf(_SC_OPEN_MAX));
  if (max_fd <= 0 || max_fd > 65536) max_fd = 65536;

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return ErrnoError("open /dev/null", errno);
  int out = devnull;
  if (!log_path.empty()) {
    out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
      int err = errno;
      ::close(devnull);
      return ErrnoError("open " + log_path, err);
    }
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) {
    int err = errno;
    ::close(devnull);
    if (out != devnull) ::close(out);
    return ErrnoError("pipe", err);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    resetSignals();
    ::setsid();
    if (::fork() != 0) ::_exit(0);  // the grandchild is adopted by init
    if (::dup2(devnull, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
      int err = errno;
      (void)!::write(p[1], &err, sizeof err);
      ::_exit(127);
    }
    closeOnExecFrom3(max_fd);
    ::execve(path->c_str(), argv.data(), envp.data());
    int err = errno;
    (void)!::write(p[1], &err, sizeof err);
    ::_exit(127);
  }
  int fork_errno = errno;
  ::close(p[1]);
  ::close(devnull);
  if (out != devnull) ::close(out);
  if (pid < 0) {
    ::close(p[0]);
    return ErrnoError("fork/exec " + *path, fork_errno);
  }
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(p[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(p[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) return ErrnoError("fork/exec " + *path, child_errno);
  return Error();
}

}  // namespace kavro::process
