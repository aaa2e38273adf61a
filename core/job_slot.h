// The skeleton every job manager shares (network scans, Tuya scans, backups): one job at a time
// behind one lock, its state, the context that stops it, a record that callers get copies of,
// and the job's events handed to the panel link in the order the record changed.
//
// Lock rule: a manager changes its job and record only under the slot's lock, and never waits
// while holding it. Events are therefore not written under the lock: Publish hands them to the
// loop, which sends them one after the other.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kavro {

enum class JobState { Idle, Running, Completed, Cancelled, Failed };

// The state as records and events write it: "idle", "running", "completed", "cancelled",
// "failed".
const char* JobStateText(JobState s);

// Where a job's events go: whether the panel link is up now (a lock-free read), and the send
// of one event. With either missing the link is never up and nothing is sent.
struct JobLink {
  std::function<bool()> up;
  std::function<Error(const Ctx&, const json::OrderedJson&)> send;
};

// What does not depend on the record.
class JobSlotBase {
 public:
  using Lock = std::unique_lock<std::mutex>;

  // time: the clock of job lifetimes and record times; null for the system's.
  explicit JobSlotBase(JobLink link, TimeSource* time = nullptr);
  JobSlotBase(const JobSlotBase&) = delete;
  JobSlotBase& operator=(const JobSlotBase&) = delete;

  // The slot's lock. The calls below that take a Lock expect it held.
  Lock Hold() const { return Lock(mu_); }

  bool LinkUp() const;
  TimeSource& Time() const { return *time_; }

  // Hands payload to the link while it is up; false, and nothing sent or kept for later, while
  // it is down. The send runs on the loop after every event this slot published before it;
  // failed, when given, hears its error there.
  bool Publish(const Lock&, json::OrderedJson payload, std::function<void(const Error&)> failed = {});

  struct Outbox;

 protected:
  Ctx startContext(Duration lifetime);
  void forgetContext(bool end);
  bool cancelContext();

 private:
  mutable std::mutex mu_;
  JobLink link_;
  TimeSource* time_;
  CancelFn cancel_;
  // Events on their way to the loop, in the order they were published.
  std::shared_ptr<Outbox> outbox_;
};

// Record: the job's record, with a `JobState State` member that the slot keeps.
template <class Record>
class JobSlot : public JobSlotBase {
 public:
  explicit JobSlot(JobLink link = {}, TimeSource* time = nullptr, Record initial = {})
      : JobSlotBase(std::move(link), time), record_(std::move(initial)) {}

  // The record; change it only under the lock.
  Record& Get(const Lock&) { return record_; }
  const Record& Get(const Lock&) const { return record_; }
  // A copy, taken under the lock.
  Record Snapshot() const {
    Lock l = Hold();
    return record_;
  }
  bool Running() const {
    Lock l = Hold();
    return record_.State == JobState::Running;
  }

  // Starts a job unless one runs: the state becomes Running and the job's context is returned,
  // which Cancel ends, and its lifetime when positive (ErrDeadlineExceeded on the slot's
  // clock). Null while a job runs.
  Ctx TryStart(const Lock&, Duration lifetime = Duration::zero()) {
    if (record_.State == JobState::Running) return nullptr;
    record_.State = JobState::Running;
    return startContext(lifetime);
  }
  // The running job is over with outcome. Its context is forgotten, and ended as well when
  // end_context (otherwise it lives on, until its lifetime, for work the job left running).
  void Finish(const Lock&, JobState outcome, bool end_context) {
    record_.State = outcome;
    forgetContext(end_context);
  }
  // Ends the running job's context; false when no job holds one.
  bool Cancel(const Lock&) { return cancelContext(); }

 private:
  Record record_;
};

}  // namespace kavro
