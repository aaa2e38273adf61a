// Health checks of one WAN: pings through its device every check interval, a bounded score for
// hysteresis, and the WAN's transitions sent to the engine as events. A WAN is reported
// "disconnecting" and then "disconnected" only after a run of failed checks, "connecting" and
// then "connected" only after a run of good ones. A check succeeds at the first ping answered;
// the WAN's own gateway is pinged first.
//
// Everything here lives on the loop: the check timer, the pings (asynchronous system
// operations) and the score. Pings of one WAN never pile up: a tick that comes while a check
// runs is held (one at most) and starts the next check as soon as this one ends.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "failover/config.h"
#include "failover/interfaces.h"
#include "failover/system.h"

namespace kavro::failover {

inline constexpr const char* kEventConnected = "connected";
inline constexpr const char* kEventConnecting = "connecting";
inline constexpr const char* kEventDisconnected = "disconnected";
inline constexpr const char* kEventDisconnecting = "disconnecting";

// One health transition of a WAN.
struct Event {
  std::string Type;       // "connected", "connecting", "disconnected", "disconnecting"
  std::string Interface;  // the WAN's Name
  std::string Device;     // the WAN's Device
  bool operator==(const Event&) const = default;
};

// The engine's event queue: bounded, on the loop. A sender that finds it full waits (its event
// is kept aside and enters the queue, in the order senders began waiting, when the receiver
// makes room), as a send on a full channel waits for its reader.
class EventChannel {
 public:
  static constexpr size_t kCapacity = 32;
  explicit EventChannel(size_t capacity = kCapacity) : capacity_(capacity) {}

  // True when the event entered the queue at once. Otherwise accepted runs on the loop once it
  // has entered (never, when the channel is closed first).
  bool Send(Event ev, std::function<void()> accepted);
  // The oldest queued event, if any.
  std::optional<Event> Receive();
  // Runs whenever an event enters the queue from Send.
  void SetOnReady(std::function<void()> fn) { on_ready_ = std::move(fn); }
  // Drops what is queued and every waiting sender's event.
  void Close();

  bool Closed() const { return closed_; }
  size_t Size() const { return queue_.size(); }
  size_t Waiting() const { return waiting_.size(); }

 private:
  size_t capacity_;
  bool closed_ = false;
  std::deque<Event> queue_;
  std::deque<std::pair<Event, std::function<void()>>> waiting_;
  std::function<void()> on_ready_;
};

// The WAN's gateway, then the configured targets, blanks and repeats dropped.
std::vector<std::string> buildPingTargets(const std::vector<std::string>& targets, const WANInterface& iface);

// The text for ping's -W: whole seconds, a remainder counting as one more, at least 1.
std::string pingTimeoutSeconds(Duration timeout);

// ping -c 1 -W SECONDS [-I DEVICE] TARGET through runPing; the error reads
// "ping TARGET via DEVICE: CAUSE".
void pingWithCommand(const Ctx& ctx, const std::string& target, Duration timeout, const WANInterface& iface,
                     const decltype(System::runPing)& runPing, DoneFn done);

class HealthChecker : public std::enable_shared_from_this<HealthChecker> {
 public:
  // Loop only, after construction.
  // Checks at once, then every interval, until ctx ends or Stop.
  void Run(const Ctx& ctx);
  // No check starts after this; a running one ends with its pings and is not recorded.
  void Stop();
  // A check runs (or waits to hand over its event).
  bool Checking() const { return checking_; }
  // Runs on the loop whenever a check ends after Stop.
  void SetOnQuiet(std::function<void()> fn) { on_quiet_ = std::move(fn); }
  // Runs on the loop whenever a check starts or ends.
  void SetOnCheck(std::function<void()> fn) { on_check_ = std::move(fn); }

  // One check, its recording and its event; done once all that is over (the event accepted).
  void runCheck(const Ctx& ctx, std::function<void()> done);
  // Pings target after target, pingCount attempts each, until one answers.
  void checkOnce(const Ctx& ctx, std::function<void(bool ok)> done);
  void recordSuccess();
  void recordFailure();
  void emit(const std::string& type);

  const WANInterface& iface() const { return iface_; }
  const std::vector<std::string>& targets() const { return targets_; }
  int64_t score() const { return score_; }
  bool online() const { return online_; }
  uint16_t identifier() const { return identifier_; }
  uint16_t sequence() const { return sequence_; }
  void setSequence(uint16_t s) { sequence_ = s; }

 private:
  friend std::shared_ptr<HealthChecker> NewHealthChecker(EventChannel* events, const WANInterface& iface,
                                                         const Config& cfg, TimeSource& time,
                                                         decltype(System::pingTarget) ping);
  HealthChecker() = default;
  void startCheck();
  void tick();
  void attempt(const Ctx& ctx, size_t target, int64_t n, std::function<void(bool)> done);
  int64_t full() const;

  WANInterface iface_;
  std::vector<std::string> targets_;
  Duration interval_{};
  Duration timeout_{};
  int64_t downThresh_ = 1, upThresh_ = 1, pingCount_ = 1;
  int64_t score_ = 0;
  bool online_ = false;
  EventChannel* events_ = nullptr;
  uint16_t identifier_ = 0, sequence_ = 0;
  TimeSource* time_ = nullptr;
  decltype(System::pingTarget) ping_;

  Ctx ctx_;
  std::unique_ptr<Timer> timer_;
  Clock::time_point next_{};
  bool checking_ = false, held_ = false, blocked_ = false, stopped_ = false;
  std::function<void()> after_accept_;
  std::function<void()> on_quiet_;
  std::function<void()> on_check_;
};

// A checker for iface with the configuration's targets, interval, time-out, thresholds and
// ping count; up with a full score when its default route was present, else down at 0. events
// may be null (the state still changes).
std::shared_ptr<HealthChecker> NewHealthChecker(EventChannel* events, const WANInterface& iface, const Config& cfg,
                                                TimeSource& time, decltype(System::pingTarget) ping);

}  // namespace kavro::failover
