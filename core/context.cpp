#include "core/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/thread.h"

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
  uint64_t timer_id = 0;
};

namespace {

// One thread for all deadlines; it sleeps until the earliest one and exists only once a
// deadline has been set.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: contexts may outlive statics
    return *t;
  }

  uint64_t Add(Clock::time_point at, std::weak_ptr<Context> ctx, std::function<void(Ctx)> fire) {
    std::lock_guard lk(m_);
    uint64_t id = ++next_;
    entries_.emplace(Key{at, id}, Entry{std::move(ctx), std::move(fire)});
    if (!started_) {
      started_ = true;
      SpawnProcessThread("deadline-timer", [this] { loop(); });
    }
    cv_.notify_one();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lk(m_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first.second == id) {
        entries_.erase(it);
        return;
      }
    }
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;
  struct Entry {
    std::weak_ptr<Context> ctx;
    std::function<void(Ctx)> fire;
  };

  void loop() {
    std::unique_lock lk(m_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = entries_.begin();
      const Clock::time_point due = it->first.first;  // the entry may go while we wait
      if (Clock::now() < due) {
        cv_.wait_until(lk, due);
        continue;
      }
      Entry e = std::move(it->second);
      entries_.erase(it);
      lk.unlock();
      if (Ctx c = e.ctx.lock()) e.fire(c);
      lk.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::map<Key, Entry> entries_;
  uint64_t next_ = 0;
  bool started_ = false;
};

}  // namespace

Context::Context() : s_(std::make_unique<State>()) {}

Context::~Context() {
  if (s_->parent && s_->parent_reg) s_->parent->Unregister(s_->parent_reg);
  if (s_->timer_id) DeadlineTimer::Get().Remove(s_->timer_id);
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
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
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
  uint64_t reg, timer;
  Ctx parent;
  {
    std::lock_guard lk(s_->m);
    reg = std::exchange(s_->parent_reg, 0);
    timer = std::exchange(s_->timer_id, 0);
    parent = s_->parent;
  }
  if (parent && reg) parent->Unregister(reg);
  if (timer) DeadlineTimer::Get().Remove(timer);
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
  child->s_->deadline = parent->Deadline();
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
  auto pd = parent->Deadline();
  if (pd && *pd <= deadline) return WithCancel(parent);  // the parent ends first anyway
  auto [child, cancel] = WithCancel(parent);
  {
    std::lock_guard lk(child->s_->m);
    child->s_->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    child->end(ErrDeadlineExceeded());
    return {child, cancel};
  }
  uint64_t id = DeadlineTimer::Get().Add(deadline, child, [](Ctx c) { c->end(ErrDeadlineExceeded()); });
  {
    std::lock_guard lk(child->s_->m);
    if (!child->s_->done) child->s_->timer_id = id;
  }
  if (child->Done()) DeadlineTimer::Get().Remove(id);
  return {child, cancel};
}

std::pair<Ctx, CancelFn> WithTimeout(const Ctx& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Error SleepFor(const Ctx& ctx, Duration d) {
  if (ctx->WaitFor(d)) return ctx->Err();
  return Error();
}

}  // namespace kavro
