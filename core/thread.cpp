#include "core/thread.h"

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <memory>
#include <utility>

#include "logger/logger.h"

namespace kavro {

namespace {

constexpr size_t kStackSize = 512 * 1024;

struct Start {
  std::string name;
  std::function<void()> fn;
};

void* run(void* arg) {
  std::unique_ptr<Start> st(static_cast<Start*>(arg));
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  if (!st->name.empty()) pthread_setname_np(pthread_self(), st->name.substr(0, 15).c_str());
  try {
    st->fn();
  } catch (const std::exception& e) {
    logger::Error("Background task failed", {{"task", st->name}, {"error", std::string(e.what())}});
  } catch (...) {
    logger::Error("Background task failed", {{"task", st->name}, {"error", "unknown exception"}});
  }
  return nullptr;
}

bool create(pthread_t* t, std::string name, std::function<void()> fn, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* st = new Start{std::move(name), std::move(fn)};
  int rc = pthread_create(t, &attr, run, st);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete st;
    return false;
  }
  return true;
}

}  // namespace

bool SpawnThread(std::string name, std::function<void()> fn) {
  pthread_t t;
  return create(&t, std::move(name), std::move(fn), true);
}

Task::Task(std::string name, std::function<void()> fn) {
  pthread_t t;
  running_ = create(&t, std::move(name), std::move(fn), false);
  thread_ = static_cast<unsigned long>(t);
}

Task::Task(Task&& o) noexcept : thread_(o.thread_), running_(std::exchange(o.running_, false)) {}

Task& Task::operator=(Task&& o) noexcept {
  if (this != &o) {
    Join();
    thread_ = o.thread_;
    running_ = std::exchange(o.running_, false);
  }
  return *this;
}

Task::~Task() { Join(); }

bool Task::Joinable() const { return running_; }

void Task::Join() {
  if (!running_) return;
  running_ = false;
  pthread_join(static_cast<pthread_t>(thread_), nullptr);
}

}  // namespace kavro
