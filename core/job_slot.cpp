#include "core/job_slot.h"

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

JobSlotBase::JobSlotBase(JobLink link, TimeSource* time)
    : link_(std::move(link)), time_(time ? time : &SystemTime()) {}

bool JobSlotBase::LinkUp() const { return link_.up && link_.send && link_.up(); }

bool JobSlotBase::Publish(const Lock&, json::OrderedJson payload, std::function<void(const Error&)> failed) {
  if (!LinkUp()) return false;
  // Posted under the lock, so the loop sends in the order of the changes.
  loop::Post([send = link_.send, payload = std::move(payload), failed = std::move(failed)] {
    Error err = send(Background(), payload);
    if (err && failed) failed(err);
  });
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
