// The update manager: takes update offers from the panel, waits until the agent has been idle
// long enough, downloads and verifies the package, hands the installation to the detached helper,
// and reports every state to the panel, also the outcome that a restarted agent finds in the
// status file.
//
// Where things run: the ticker is a timer on the loop, and each tick (reading the small status
// file in RAM, asking the API whether a job runs, publishing) runs there; an install's download
// runs on the loop too (written as it arrives), then its files and the launch are one item of
// the blocking pool. HandleMessage runs on its caller's thread (the
// link's callbacks run on the loop). One lock guards the state; it is never held while the
// activity test, a file, the network or the publish hook is used.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/activity.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "logger/logger.h"
#include "updater/download.h"
#include "updater/helper.h"
#include "updater/offer.h"
#include "updater/status.h"

namespace kavro::updater {

inline constexpr const char* kStatusPath = "/tmp/kavro-agent-update-status.json";
inline constexpr const char* kHelperLogPath = "/tmp/kavro-agent-update.log";
inline constexpr const char* kHelperScriptPath = "/tmp/kavro-agent-update-helper.sh";
inline constexpr std::chrono::seconds kTickInterval{3};
inline constexpr std::chrono::seconds kDownloadTimeout{600};
// A helper whose status carries no process id is taken for dead when this process has seen the
// same status, unchanged, for this long (by the clock that does not jump).
inline constexpr std::chrono::minutes kHelperReportLimit{30};

// Event types and states as the panel receives them.
inline constexpr const char* kEventOffered = "kavro_agent.update.offered";
inline constexpr const char* kEventState = "kavro_agent.update.state";
inline constexpr const char* kEventError = "kavro_agent.update.error";
inline constexpr const char* kEventCompleted = "kavro_agent.update.completed";

// The outcome of one event's write to the link.
using WrittenFn = std::function<void(Error)>;
// Sends one event. With written (an outcome the status file holds until it is out), the hook
// fails while there is no link, and once it has accepted the event runs written, on the loop,
// with the outcome of its write; without, it never waits and sends nothing while the link is
// down.
using PublishFn = std::function<Error(const Ctx&, const json::OrderedJson&, const WrittenFn& written)>;

struct Options {
  std::function<std::string()> current_version;
  // The idle test; none counts as always idle.
  std::function<ActivitySnapshot()> activity;
  // Sends one event; none publishes nothing.
  PublishFn publish;
  // Whether the link to the panel is up; none counts as always up. Outcomes from the status file
  // are published (and the file consumed) only while it is.
  std::function<bool()> link_up;
  std::optional<logger::Logger> log;
  TimeSource* time = nullptr;  // null: the system's

  std::string status_path = kStatusPath;
  std::string helper_log_path = kHelperLogPath;
  std::string helper_script = kHelperScriptPath;
  std::string download_dir = "/tmp";
  std::string init_script = kInitScript;
  Duration download_timeout = kDownloadTimeout;
  size_t max_package_bytes = kMaxPackageBytes;
  std::string ca_file;  // for downloads from a test server
  // Starts the helper script; none: defaultSpawnDetached.
  std::function<Error(const std::string& path)> spawn_detached;
  // This process's id as the status file carries it; none: getpid().
  std::string agent_pid;
};

// "kavro_agent.update.offered" for "offered", ".completed" for "updated" and "up_to_date",
// ".error" for "error", ".state" for anything else.
const char* eventTypeForState(std::string_view state);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static std::shared_ptr<Manager> New(Options opts);
  ~Manager();

  // Reads the status file at once, then every 3 s reads it again and runs the idle gate, until
  // ctx ends or Stop, while there is anything to watch (an offer, an install, a status file).
  // Returns at once.
  void Start(const Ctx& ctx);
  // Ends the ticker and waits for an install in progress (its download ends with the context).
  void Stop();

  // An inbound message: offers are validated and queued, anything else is ignored.
  void HandleMessage(const Ctx& ctx, const json::Json& message);

  // The steps, for tests.
  void maybeInstall(const Ctx& ctx);
  void install(const Ctx& ctx, const Offer& offer);
  void installPackage(const Ctx& ctx, const Offer& offer, const Result<std::string>& pkg);
  void failOffer(const Ctx& ctx, const std::string& message, const Offer& offer);
  void syncHelperStatus(const Ctx& ctx);
  // True when the state went out (or repeats the last one); false when publishing failed.
  bool publishRecoveredState(const Ctx& ctx, const std::string& state, const std::string& version,
                             const std::string& message, int progress, const json::OrderedJson& extra);
  // The publish hook's error; success when nothing needed sending.
  Error publishState(const Ctx& ctx, const std::string& state, const std::string& version, const std::string& message,
                    int progress, const Offer* offer, const json::OrderedJson& extra = json::OrderedJson(),
                    WrittenFn written = nullptr);
  void downloadPackage(const Ctx& ctx, const Offer& offer, DownloadDone done);
  Result<std::string> writeHelperScript(const std::string& package_path, const Offer& offer);
  Error writeStatus(const StatusFile& status);
  Result<std::optional<StatusFile>> readStatus();

  std::optional<Offer> Pending() const;
  bool Installing() const;
  // Waits until no install runs (tests).
  bool WaitInstalled(Duration timeout) const;

 private:
  explicit Manager(Options opts);
  void tick();
  void rearm();
  void wake();
  void armTicker();
  std::string currentVersion() const;
  // Whether a launched helper still works on an install (or its outcome waits to be reported).
  bool helperAtWork(const std::optional<StatusFile>& status);
  // Whether the helper that wrote status has ended (or, without its process id, has been silent
  // for kHelperReportLimit).
  bool helperGone(const StatusFile& status);
  // Publishes an outcome the status file holds, once at a time: then runs (on the loop) only
  // once the event has been written to the link; otherwise the file stays for a later tick.
  void reportOutcome(const Ctx& ctx, const std::string& state, const StatusFile& status, const std::string& message,
                     int progress, const json::OrderedJson& extra, std::function<void()> then);
  void endInstall();

  Options opts_;
  TimeSource& time_;
  logger::Logger log_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Offer> pending_;
  std::string lastState_;
  std::string lastStateMsg_;
  std::optional<Clock::time_point> idleSince_;
  bool installing_ = false;
  std::string lastStatusPhase_;
  // The version this process last handed to a helper: not installed again by this process.
  std::string launched_;
  bool ticking_ = false;
  // A status file was there at the last look, or could not be looked at.
  bool watchStatus_ = false;
  // An outcome from the status file is on its way to the link.
  bool outcomeInFlight_ = false;
  // A status without the helper's process id, and since when (steady clock) it has not changed.
  std::string silentStatus_;
  Clock::time_point silentSince_{};
  // Orders what the status file reports against an install's own last events (its failure or
  // the helper's launch), so that a report read before them is never published after them.
  // Held only around non-blocking work: the publish hook never waits.
  std::mutex reportMu_;

  Ctx ctx_;
  CancelFn cancel_;
  uint64_t doneReg_ = 0;
  std::unique_ptr<Timer> ticker_;
  bool stopped_ = false;
};

inline std::shared_ptr<Manager> New(Options opts) { return Manager::New(std::move(opts)); }

}  // namespace kavro::updater
