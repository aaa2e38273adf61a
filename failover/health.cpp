#include "failover/health.h"

#include <unistd.h>

#include <limits>
#include <random>

#include "core/loop.h"
#include "systools/systools.h"

namespace kavro::failover {

// ---- the event channel ----------------------------------------------------------------------

bool EventChannel::Send(Event ev, std::function<void()> accepted) {
  if (closed_) return false;
  if (queue_.size() < capacity_ && waiting_.empty()) {
    queue_.push_back(std::move(ev));
    if (on_ready_) on_ready_();
    return true;
  }
  waiting_.emplace_back(std::move(ev), std::move(accepted));
  return false;
}

std::optional<Event> EventChannel::Receive() {
  if (queue_.empty()) return std::nullopt;
  Event ev = std::move(queue_.front());
  queue_.pop_front();
  if (!waiting_.empty() && !closed_) {
    auto [next, accepted] = std::move(waiting_.front());
    waiting_.pop_front();
    queue_.push_back(std::move(next));
    // The sender carries on in a step of its own, not inside the receiver's.
    if (accepted) loop::Post(std::move(accepted));
  }
  return ev;
}

void EventChannel::Close() {
  closed_ = true;
  queue_.clear();
  waiting_.clear();
}

// ---- pings ----------------------------------------------------------------------------------

std::vector<std::string> buildPingTargets(const std::vector<std::string>& targets, const WANInterface& iface) {
  std::vector<std::string> all;
  if (!iface.Gateway.empty()) all.push_back(iface.Gateway);
  all.insert(all.end(), targets.begin(), targets.end());
  return dedupeStrings(all);
}

namespace {

int64_t pingWaitSeconds(Duration timeout) {
  if (timeout <= Duration::zero()) return 1;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  constexpr int64_t kSecond = 1'000'000'000;
  int64_t secs = ns / kSecond + (ns % kSecond != 0 ? 1 : 0);
  return secs < 1 ? 1 : secs;
}

}  // namespace

std::string pingTimeoutSeconds(Duration timeout) { return std::to_string(pingWaitSeconds(timeout)); }

void pingWithCommand(const Ctx& ctx, const std::string& target, Duration timeout, const WANInterface& iface,
                     const decltype(System::runPing)& runPing, DoneFn done) {
  systools::PingArgs a;
  a.count = 1;
  a.wait_seconds = pingWaitSeconds(timeout);
  a.interface = iface.Device;
  a.address = target;
  std::vector<std::string> argv = systools::PingArgv(a);
  // runPing names the program itself: it takes the arguments after "ping".
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  runPing(ctx, args, [target, device = iface.Device, done = std::move(done)](Error err) {
    if (err) return done(Error::Wrap("ping " + target + " via " + device, err));
    done({});
  });
}

// ---- the checker ----------------------------------------------------------------------------

std::shared_ptr<HealthChecker> NewHealthChecker(EventChannel* events, const WANInterface& iface, const Config& cfg,
                                                TimeSource& time, decltype(System::pingTarget) ping) {
  std::shared_ptr<HealthChecker> c(new HealthChecker());
  c->iface_ = iface;
  c->targets_ = buildPingTargets(cfg.PingTargets, iface);
  c->interval_ = cfg.CheckInterval;
  c->timeout_ = cfg.PingTimeout;
  c->downThresh_ = cfg.DownThreshold;
  c->upThresh_ = cfg.UpThreshold;
  c->pingCount_ = cfg.PingCount;
  c->events_ = events;
  c->time_ = &time;
  c->ping_ = std::move(ping);
  if (iface.RoutePresent) {
    c->score_ = c->full();
    c->online_ = true;
  }
  c->identifier_ = static_cast<uint16_t>(::getpid() & 0xffff);
  std::random_device rd;
  c->sequence_ = static_cast<uint16_t>(static_cast<uint32_t>(rd()) & 0xffff);
  return c;
}

int64_t HealthChecker::full() const {
  // Thresholds come from configuration text: the sum must not overflow.
  if (downThresh_ > std::numeric_limits<int64_t>::max() - upThresh_) return std::numeric_limits<int64_t>::max();
  return downThresh_ + upThresh_;
}

void HealthChecker::Run(const Ctx& ctx) {
  ctx_ = ctx;
  timer_ = time_->NewTimer();
  next_ = time_->Now() + interval_;
  timer_->Arm(next_, [this] { tick(); });
  startCheck();
}

void HealthChecker::tick() {
  if (stopped_) return;
  if (ctx_->Done()) return Stop();
  next_ += interval_;
  // Ticks missed while the loop was held up are not made up for.
  if (Clock::time_point now = time_->Now(); next_ <= now) next_ = now + interval_;
  timer_->Arm(next_, [this] { tick(); });
  if (checking_) {
    held_ = true;
    return;
  }
  startCheck();
}

void HealthChecker::Stop() {
  stopped_ = true;
  held_ = false;
  if (timer_) timer_->Cancel();
  if (blocked_) {
    // The receiver is gone: the event it did not take is dropped with the check.
    blocked_ = false;
    after_accept_ = nullptr;
    checking_ = false;
    if (on_check_) on_check_();
  }
}

void HealthChecker::startCheck() {
  if (stopped_) return;
  checking_ = true;
  if (on_check_) on_check_();
  runCheck(ctx_, [self = shared_from_this()] {
    self->checking_ = false;
    if (self->on_check_) self->on_check_();
    if (self->stopped_) {
      if (self->on_quiet_) self->on_quiet_();
      return;
    }
    if (self->held_) {
      self->held_ = false;
      self->startCheck();
    }
  });
}

void HealthChecker::runCheck(const Ctx& ctx, std::function<void()> done) {
  checkOnce(ctx, [self = shared_from_this(), done = std::move(done)](bool ok) mutable {
    if (self->stopped_) return done();
    if (ok) {
      self->recordSuccess();
    } else {
      self->recordFailure();
    }
    if (self->blocked_) {
      self->after_accept_ = std::move(done);
      return;
    }
    done();
  });
}

void HealthChecker::checkOnce(const Ctx& ctx, std::function<void(bool)> done) {
  if (targets_.empty() || pingCount_ < 1) {
    // Nothing to ping: the check fails, in a step of its own like any other.
    loop::Post([done = std::move(done)] { done(false); });
    return;
  }
  attempt(ctx, 0, 1, std::move(done));
}

void HealthChecker::attempt(const Ctx& ctx, size_t target, int64_t n, std::function<void(bool)> done) {
  ++sequence_;
  ping_(ctx, targets_[target], timeout_, identifier_, sequence_, iface_,
        [self = shared_from_this(), ctx, target, n, done = std::move(done)](Error err) mutable {
          if (!err) return done(true);
          if (self->stopped_ || ctx->Done()) return done(false);
          if (n < self->pingCount_) return self->attempt(ctx, target, n + 1, std::move(done));
          if (target + 1 < self->targets_.size()) return self->attempt(ctx, target + 1, 1, std::move(done));
          done(false);
        });
}

void HealthChecker::recordSuccess() {
  int64_t f = full();
  if (score_ < f) ++score_;
  if (!online_ && score_ == upThresh_) emit(kEventConnecting);
  if (!online_ && upThresh_ < std::numeric_limits<int64_t>::max() && score_ == upThresh_ + 1) {
    online_ = true;
    emit(kEventConnected);
  }
}

void HealthChecker::recordFailure() {
  if (score_ > 0) --score_;
  if (online_ && score_ == upThresh_) emit(kEventDisconnecting);
  if (online_ && score_ == 0) {
    online_ = false;
    emit(kEventDisconnected);
  }
}

void HealthChecker::emit(const std::string& type) {
  if (!events_) return;
  Event ev{type, iface_.Name, iface_.Device};
  bool sent = events_->Send(std::move(ev), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->blocked_) return;
    self->blocked_ = false;
    if (auto next = std::move(self->after_accept_)) next();
  });
  if (!sent && !events_->Closed()) blocked_ = true;
}

}  // namespace kavro::failover
