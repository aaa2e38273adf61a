#include "core/job_slot.h"

#include <deque>

#include "core/loop.h"

namespace kavro {

const char* JobStateText(JobState s) {
  switch (s) {
    case JobState::Idle: return "idle";
    case JobState::Running: return "running";
    case JobState::Completed: return "completed";
    case JobState::Cancelled: return "cancelled";
    case JobState::Failed: return "failed";
  }
  return "idle";
}

// The loop's queue alone does not keep the order: work posted from the loop itself joins the
// queue only once the running handler returns, after what other threads posted meanwhile. The
// slot's own queue does: filled under the slot's lock, emptied in order on the loop.
struct JobSlotBase::Outbox {
  struct Event {
    json::OrderedJson payload;
    std::function<void(const Error&)> failed;
  };
  std::mutex mu;
  std::deque<Event> events;
  bool scheduled = false;  // a drain is posted and has not emptied the queue yet

  static void drain(const std::shared_ptr<Outbox>& box, const JobLink& link) {
    for (;;) {
      Event e;
      {
        std::lock_guard l(box->mu);
        if (box->events.empty()) {
          box->scheduled = false;
          return;
        }
        e = std::move(box->events.front());
        box->events.pop_front();
      }
      Error err = link.send(Background(), e.payload);
      if (err && e.failed) e.failed(err);
    }
  }
};

JobSlotBase::JobSlotBase(JobLink link, TimeSource* time)
    : link_(std::move(link)), time_(time ? time : &SystemTime()), outbox_(std::make_shared<Outbox>()) {}

bool JobSlotBase::LinkUp() const { return link_.up && link_.send && link_.up(); }

bool JobSlotBase::Publish(const Lock&, json::OrderedJson payload, std::function<void(const Error&)> failed) {
  if (!LinkUp()) return false;
  std::lock_guard l(outbox_->mu);
  outbox_->events.push_back(Outbox::Event{std::move(payload), std::move(failed)});
  if (!outbox_->scheduled) {
    outbox_->scheduled = true;
    loop::Post([box = outbox_, link = link_] { Outbox::drain(box, link); });
  }
  return true;
}

Ctx JobSlotBase::startContext(Duration lifetime) {
  forgetContext(false);
  auto [ctx, cancel] = lifetime > Duration::zero() ? WithTimeout(Background(), lifetime, *time_)
                                                   : WithCancel(Background());
  cancel_ = std::move(cancel);
  return ctx;
}

void JobSlotBase::forgetContext(bool end) {
  CancelFn cancel = std::move(cancel_);
  cancel_ = nullptr;
  if (end && cancel) cancel();
}

bool JobSlotBase::cancelContext() {
  if (!cancel_) return false;
  cancel_();
  return true;
}

}  // namespace kavro
