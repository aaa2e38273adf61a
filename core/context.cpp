#include "core/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/clock.h"

namespace kavro {

struct Context::State {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  bool done = false;
  bool never_ends = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  bool callbacks_running = false;
  std::thread::id ending_thread;
  int fd = -1;
  Ctx parent;
  uint64_t parent_reg = 0;
  // The clock the deadline belongs to, and the wake-up that ends the context at it.
  TimeSource* source = nullptr;
  std::unique_ptr<Timer> timer;
};

Context::Context() : s_(std::make_unique<State>()) {}

Context::~Context() {
  if (s_->parent && s_->parent_reg) s_->parent->Unregister(s_->parent_reg);
  if (s_->fd >= 0) ::close(s_->fd);
}

bool Context::Done() const {
  std::lock_guard lk(s_->m);
  return s_->done;
}

Error Context::Err() const {
  std::lock_guard lk(s_->m);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(s_->m);
  return s_->deadline;
}

std::optional<Duration> Context::Remaining() const {
  std::optional<Clock::time_point> d;
  TimeSource* source;
  {
    std::lock_guard lk(s_->m);
    d = s_->deadline;
    source = s_->source;
  }
  if (!d) return std::nullopt;
  auto left = *d - (source ? source->Now() : Clock::now());
  return left < Duration::zero() ? Duration::zero() : left;
}

void Context::Wait() const {
  std::unique_lock lk(s_->m);
  s_->cv.wait(lk, [&] { return s_->done; });
}

bool Context::WaitFor(Duration d) const {
  std::unique_lock lk(s_->m);
  return s_->cv.wait_for(lk, d, [&] { return s_->done; });
}

uint64_t Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lk(s_->m);
    if (!s_->done) {
      if (s_->never_ends) return UINT64_MAX;  // never runs, nothing to keep
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool Context::Unregister(uint64_t id) {
  if (id == 0 || id == UINT64_MAX) return id == UINT64_MAX;
  std::unique_lock lk(s_->m);
  if (s_->callbacks.erase(id)) return true;
  if (s_->callbacks_running && s_->ending_thread != std::this_thread::get_id()) {
    s_->cv.wait(lk, [&] { return !s_->callbacks_running; });
  }
  return false;
}

int Context::Fd() {
  std::lock_guard lk(s_->m);
  if (s_->fd < 0) {
    s_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s_->fd >= 0 && s_->done) {
      uint64_t one = 1;
      (void)!::write(s_->fd, &one, sizeof one);
    }
  }
  return s_->fd;
}

void Context::end(const Error& reason) {
  std::map<uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard lk(s_->m);
    if (s_->done) return;
    s_->done = true;
    s_->err = reason;
    cbs.swap(s_->callbacks);
    s_->callbacks_running = true;
    s_->ending_thread = std::this_thread::get_id();
    if (s_->fd >= 0) {
      uint64_t one = 1;
      (void)!::write(s_->fd, &one, sizeof one);
    }
  }
  s_->cv.notify_all();
  for (auto& [id, fn] : cbs) {
    try {
      fn();
    } catch (...) {
      // A callback must not take the canceller down with it.
    }
  }
  {
    std::lock_guard lk(s_->m);
    s_->callbacks_running = false;
  }
  s_->cv.notify_all();
  // The context no longer needs to hear from its parent or the timer.
  uint64_t reg;
  Ctx parent;
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lk(s_->m);
    reg = std::exchange(s_->parent_reg, 0);
    timer = std::move(s_->timer);
    parent = s_->parent;
  }
  if (parent && reg) parent->Unregister(reg);
}

Ctx Background() {
  // Never destroyed: tasks still finishing while the process exits may ask for it.
  static const Ctx* bg = [] {
    auto* c = new Ctx(new Context());
    (*c)->s_->never_ends = true;
    return c;
  }();
  return *bg;
}

std::pair<Ctx, CancelFn> WithCancel(const Ctx& parent) {
  Ctx child(new Context());
  {
    std::lock_guard lk(parent->s_->m);
    child->s_->deadline = parent->s_->deadline;
    child->s_->source = parent->s_->source;
  }
  child->s_->parent = parent;
  std::weak_ptr<Context> weak = child;
  std::weak_ptr<Context> weak_parent = parent;
  uint64_t reg = parent->OnDone([weak, weak_parent] {
    Ctx c = weak.lock();
    Ctx p = weak_parent.lock();
    if (c && p) c->end(p->Err());
  });
  {
    std::lock_guard lk(child->s_->m);
    if (!child->s_->done && reg != 0) child->s_->parent_reg = reg;
  }
  CancelFn cancel = [weak] {
    if (Ctx c = weak.lock()) c->end(ErrCanceled());
  };
  return {child, cancel};
}

std::pair<Ctx, CancelFn> WithDeadline(const Ctx& parent, Clock::time_point deadline) {
  return WithDeadline(parent, deadline, SystemTime());
}

std::pair<Ctx, CancelFn> WithDeadline(const Ctx& parent, Clock::time_point deadline, TimeSource& source) {
  auto pd = parent->Deadline();
  if (pd && *pd <= deadline) return WithCancel(parent);  // the parent ends first anyway
  auto [child, cancel] = WithCancel(parent);
  {
    std::lock_guard lk(child->s_->m);
    child->s_->deadline = deadline;
    child->s_->source = &source;
  }
  if (source.Now() >= deadline) {
    child->end(ErrDeadlineExceeded());
    return {child, cancel};
  }
  auto timer = source.NewTimer();
  std::weak_ptr<Context> weak = child;
  timer->Arm(deadline, [weak] {
    if (Ctx c = weak.lock()) c->end(ErrDeadlineExceeded());
  });
  {
    std::lock_guard lk(child->s_->m);
    if (!child->s_->done) {
      child->s_->timer = std::move(timer);
      timer = nullptr;
    }
  }
  return {child, cancel};
}

std::pair<Ctx, CancelFn> WithTimeout(const Ctx& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout, SystemTime());
}

std::pair<Ctx, CancelFn> WithTimeout(const Ctx& parent, Duration timeout, TimeSource& source) {
  return WithDeadline(parent, source.Now() + timeout, source);
}

Error SleepFor(const Ctx& ctx, Duration d) {
  if (ctx->WaitFor(d)) return ctx->Err();
  return Error();
}

}  // namespace kavro
