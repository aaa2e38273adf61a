// A router in memory behind the failover system operations: the kernel's default routes, the
// UCI packages, interface addresses, netifd's dump, which targets answer pings through which
// device, files, and a record of every command in the order it ran. No operation reaches the
// machine: an operation a test did not expect fails the test.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil/log_capture.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/loop.h"
#include "core/text.h"
#include "logger/logger.h"
#include "failover/interfaces.h"
#include "failover/system.h"
#include "tests/testutil/await_done.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/loop_wait.h"

namespace kavro::failover::fake {

class FakeRouter : public std::enable_shared_from_this<FakeRouter> {
 public:
  static std::shared_ptr<FakeRouter> New() { return std::shared_ptr<FakeRouter>(new FakeRouter()); }

  // ---- what the router holds (call before or between steps) ----
  void SetUCI(const std::string& package, std::string text) {
    std::lock_guard l(mu_);
    uci_[package] = std::move(text);
  }
  void SetRoutes(std::vector<Route> routes) {
    std::lock_guard l(mu_);
    routes_ = std::move(routes);
  }
  std::vector<Route> Routes() const {
    std::lock_guard l(mu_);
    return routes_;
  }
  void SetAddrs(std::string json) {
    std::lock_guard l(mu_);
    addrs_ = std::move(json);
  }
  // Without a dump ubus fails, as on a machine without it.
  void SetUbusDump(std::optional<std::string> dump) {
    std::lock_guard l(mu_);
    ubus_ = std::move(dump);
  }
  // Whether target answers a ping sent through device ("" for any device).
  void SetReachable(const std::string& device, const std::string& target, bool up) {
    std::lock_guard l(mu_);
    reach_[{device, target}] = up;
  }
  void SetDeviceUp(const std::string& device, bool up) {
    std::lock_guard l(mu_);
    deviceDown_[device] = !up;
  }
  void SetFile(const std::string& path, std::string data) {
    std::lock_guard l(mu_);
    files_[path] = std::move(data);
  }
  // How often the engine read path.
  size_t Reads(const std::string& path) const {
    std::lock_guard l(mu_);
    auto it = reads_.find(path);
    return it == reads_.end() ? 0 : it->second;
  }
  std::optional<std::string> File(const std::string& path) const {
    std::lock_guard l(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  // An executable hook file for statFile.
  void SetScript(const std::string& path) {
    std::lock_guard l(mu_);
    scripts_.insert(path);
  }
  void SetPidof(std::optional<std::string> out) {
    std::lock_guard l(mu_);
    pidof_ = std::move(out);
  }
  // Makes the operation named fail (runIP, runConntrack, uciSetEnabled, uciCommit,
  // serviceControl, writeFile, writeStateFile, rebootSystem, uciShow:PACKAGE, ipJSON ...).
  void Fail(const std::string& op, bool fail = true) {
    std::lock_guard l(mu_);
    if (fail) {
      failing_.insert(op);
    } else {
      failing_.erase(op);
    }
  }

  // Runs fn once, on the calling thread and before the operation acts, at the next call of op:
  // "readFile:PATH", "writeStateFile:PATH" or "rebootSystem".
  void OnceAt(const std::string& op, std::function<void()> fn) {
    std::lock_guard l(mu_);
    once_[op] = std::move(fn);
  }

  // Tools answer in a later loop step instead of inside the call.
  void AnswerLater(bool later) {
    std::lock_guard l(mu_);
    answerLater_ = later;
  }

  // Holds every tool's answer until released (a command in flight), when hold is set.
  void HoldTools(bool hold) {
    std::vector<std::function<void()>> release;
    {
      std::lock_guard l(mu_);
      holdTools_ = hold;
      if (!hold) release.swap(heldTools_);
    }
    for (auto& r : release) loop::Post(std::move(r));
  }
  size_t HeldTools() const {
    std::lock_guard l(mu_);
    return heldTools_.size();
  }

  // ---- what happened ----
  std::vector<std::string> Commands() const {
    std::lock_guard l(mu_);
    return commands_;
  }
  // Commands that start with prefix.
  std::vector<std::string> Commands(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& c : Commands())
      if (text::HasPrefix(c, prefix)) out.push_back(c);
    return out;
  }
  void ClearCommands() {
    std::lock_guard l(mu_);
    commands_.clear();
  }
  size_t Pings() const {
    std::lock_guard l(mu_);
    return pings_;
  }
  struct ScriptRun {
    std::string path;
    std::vector<std::string> env;
  };
  std::vector<ScriptRun> ScriptRuns() const {
    std::lock_guard l(mu_);
    return scriptRuns_;
  }
  // Holds every ping's answer until released (a ping in flight), when hold is set.
  void HoldPings(bool hold) {
    std::vector<std::function<void()>> release;
    {
      std::lock_guard l(mu_);
      holdPings_ = hold;
      if (!hold) release.swap(heldPings_);
    }
    for (auto& r : release) loop::Post(std::move(r));
  }
  size_t HeldPings() const {
    std::lock_guard l(mu_);
    return heldPings_.size();
  }

  std::shared_ptr<const System> Sys() {
    auto self = shared_from_this();
    System s;
    s.uciShow = [self](const Ctx&, const std::string& package, OutputFn done) {
      Result<std::string> out = Error::New("exit status 1");
      {
        std::lock_guard l(self->mu_);
        self->commands_.push_back("uci -q show " + package);
        auto it = self->uci_.find(package);
        if (!self->failing_.count("uciShow:" + package) && it != self->uci_.end()) out = it->second;
      }
      self->answer(std::move(done), std::move(out));
    };
    s.ipJSON = [self](const Ctx&, const std::vector<std::string>& args, OutputFn done) {
      Result<std::string> out = Error::New("exit status 1");
      {
        std::lock_guard l(self->mu_);
        if (!self->failing_.count("ipJSON")) {
          EXPECT_EQ(args, (std::vector<std::string>{"route", "show", "default"}));
          json::Json arr = json::Json::array();
          for (const auto& r : self->routes_) {
            json::Json o = {{"dst", "default"}, {"gateway", r.Gateway}, {"dev", r.Device}};
            if (r.Metric) o["metric"] = r.Metric;
            if (!r.SrcIP.empty()) o["prefsrc"] = r.SrcIP;
            arr.push_back(o);
          }
          out = json::Encode(arr);
        }
      }
      self->answer(std::move(done), std::move(out));
    };
    s.ipAddrJSONOutput = [self](const Ctx&, const std::vector<std::string>& args, OutputFn done) {
      EXPECT_EQ(args, (std::vector<std::string>{"show"}));
      std::string out;
      {
        std::lock_guard l(self->mu_);
        out = self->addrs_;
      }
      self->answer(std::move(done), Result<std::string>(std::move(out)));
    };
    s.ubusDump = [self](const Ctx&, OutputFn done) {
      Result<std::string> out = Error::New("exec: \"ubus\": executable file not found in $PATH");
      {
        std::lock_guard l(self->mu_);
        if (self->ubus_) out = *self->ubus_;
      }
      self->answer(std::move(done), std::move(out));
    };
    s.runIP = [self](const Ctx&, const std::vector<std::string>& args, DoneFn done) {
      self->answer(std::move(done), self->ip(args));
    };
    s.runPing = [](const Ctx&, const std::vector<std::string>& args, DoneFn) {
      ADD_FAILURE() << "runPing called directly: " << text::Join(args, " ");
    };
    s.pingTarget = [self](const Ctx& ctx, const std::string& target, Duration, uint16_t, uint16_t,
                          const WANInterface& wan, DoneFn done) {
      std::function<void()> answer;
      std::lock_guard l(self->mu_);
      ++self->pings_;
      bool up = !self->deviceDown_[wan.Device];
      auto it = self->reach_.find({wan.Device, target});
      if (it == self->reach_.end()) it = self->reach_.find({"", target});
      up = up && it != self->reach_.end() && it->second;
      answer = [ctx, up, target, done = std::move(done)] {
        if (ctx->Done()) return done(Error::New("signal: killed"));
        done(up ? Error{} : Error::New("ping " + target + ": exit status 1"));
      };
      if (self->holdPings_) {
        self->heldPings_.push_back(std::move(answer));
        return;
      }
      loop::Post(std::move(answer));
    };
    s.runConntrack = [self](const Ctx&, const std::vector<std::string>& args, DoneFn done) {
      self->answer(std::move(done), self->record("runConntrack", args, "conntrack"));
    };
    s.readFile = [self](const std::string& path) -> Result<std::string> {
      self->fire("readFile:" + path);
      std::lock_guard l(self->mu_);
      ++self->reads_[path];
      if (self->failing_.count("readFile")) return Error::New("read " + path + ": permission denied");
      auto it = self->files_.find(path);
      if (it == self->files_.end())
        return Error::WithCause("open " + path + ": no such file or directory", fs::ErrNotExist());
      return it->second;
    };
    auto write = [self](const char* op) {
      return [self, op](const std::string& path, const std::string& data, mode_t mode) -> Error {
        self->fire(std::string(op) + ":" + path);
        std::lock_guard l(self->mu_);
        self->commands_.push_back(std::string(op) + " " + path + " " + std::to_string(mode));
        if (self->failing_.count(op)) return Error::New("open " + path + ": read-only file system");
        self->files_[path] = data;
        return {};
      };
    };
    s.writeStateFile = write("writeStateFile");
    s.writeFile = write("writeFile");
    s.renameFile = [self](const std::string& from, const std::string& to) -> Error {
      std::lock_guard l(self->mu_);
      auto it = self->files_.find(from);
      if (it == self->files_.end()) return Error::New("rename " + from + " " + to + ": no such file or directory");
      self->files_[to] = it->second;
      self->files_.erase(it);
      return {};
    };
    s.mkdirAll = [self](const std::string& path, mode_t mode) -> Error {
      std::lock_guard l(self->mu_);
      self->commands_.push_back("mkdir " + path + " " + std::to_string(mode));
      return {};
    };
    s.pidOf = [self](const Ctx&, const std::string& name, OutputFn done) {
      Result<std::string> out = Error::New("exit status 1");
      {
        std::lock_guard l(self->mu_);
        self->commands_.push_back("pidof " + name);
        if (self->pidof_) out = *self->pidof_;
      }
      self->answer(std::move(done), std::move(out));
    };
    s.runKill = [self](const Ctx&, const std::vector<std::string>& args, DoneFn done) {
      self->answer(std::move(done), self->record("runKill", args, "kill"));
    };
    // As the real command: a context already ended starts nothing.
    s.rebootSystem = [self](const Ctx& ctx, DoneFn done) {
      self->fire("rebootSystem");
      Error e = ctx->Err();
      if (!e) e = self->record("rebootSystem", {}, "reboot");
      self->answer(std::move(done), std::move(e));
    };
    s.uciSetEnabled = [self](const Ctx&, const std::string& section, bool enabled, DoneFn done) {
      self->answer(std::move(done),
                   self->record("uciSetEnabled", {"set", section + ".enabled=" + (enabled ? "1" : "0")}, "uci"));
    };
    s.uciCommit = [self](const Ctx&, const std::string& package, DoneFn done) {
      self->answer(std::move(done), self->record("uciCommit", {"commit", package}, "uci"));
    };
    s.serviceControl = [self](const Ctx&, const std::string& name, const std::string& action, DoneFn done) {
      self->answer(std::move(done), self->record("serviceControl", {name, action}, "service"));
    };
    s.statFile = [self](const std::string& path) -> Result<struct stat> {
      std::lock_guard l(self->mu_);
      if (!self->scripts_.count(path))
        return Error::WithCause("stat " + path + ": no such file or directory", fs::ErrNotExist());
      struct stat st {};
      st.st_mode = S_IFREG | 0600;
      return st;
    };
    s.chmodFile = [self](const std::string& path, mode_t mode) -> Error {
      std::lock_guard l(self->mu_);
      self->commands_.push_back("chmod " + path + " " + std::to_string(mode));
      if (self->failing_.count("chmodFile")) return Error::New("chmod " + path + ": operation not permitted");
      return {};
    };
    s.runScript = [self](const Ctx&, const std::string& path, const std::vector<std::string>& env, DoneFn done) {
      Error e;
      {
        std::lock_guard l(self->mu_);
        self->scriptRuns_.push_back({path, env});
        if (self->failing_.count("runScript")) e = Error::New("exit status 3");
      }
      loop::Post([done = std::move(done), e] { done(e); });
    };
    return std::make_shared<const System>(std::move(s));
  }

 private:
  FakeRouter() = default;

  void fire(const std::string& op) {
    std::function<void()> fn;
    {
      std::lock_guard l(mu_);
      auto it = once_.find(op);
      if (it == once_.end()) return;
      fn = std::move(it->second);
      once_.erase(it);
    }
    fn();
  }

  // Hands a tool's outcome to its caller: inside the call (the default), or in a later loop
  // step after AnswerLater(true). Never under mu_: the caller may start its next tool at once.
  template <class Fn, class V>
  void answer(Fn done, V value) {
    std::function<void()> reply = [done = std::move(done), value = std::move(value)]() mutable {
      done(std::move(value));
    };
    {
      std::lock_guard l(mu_);
      if (holdTools_) {
        heldTools_.push_back(std::move(reply));
        return;
      }
      if (answerLater_) return loop::Post(std::move(reply));
    }
    reply();
  }

  // ip route add|del default via GW dev DEV metric M, on the routes held.
  Error ip(const std::vector<std::string>& args) {
    std::lock_guard l(mu_);
    commands_.push_back("ip " + text::Join(args, " "));
    if (failing_.count("runIP")) return Error::New("exit status 2");
    if (args.size() == 9 && args[0] == "route") {
      Route r{args[4], args[6], text::ParseInt(args[8]).value_or(-1), "", ""};
      auto same = [&](const Route& x) { return x.Gateway == r.Gateway && x.Device == r.Device && x.Metric == r.Metric; };
      if (args[1] == "add") {
        if (std::any_of(routes_.begin(), routes_.end(), same)) return Error::New("exit status 2");
        routes_.push_back(r);
      } else if (args[1] == "del") {
        auto it = std::find_if(routes_.begin(), routes_.end(), same);
        if (it == routes_.end()) return Error::New("exit status 2");
        routes_.erase(it);
      }
    }
    return {};
  }

  // Records "tool args..." and fails when op is failing.
  Error record(const std::string& op, const std::vector<std::string>& args, std::string tool = "") {
    std::lock_guard l(mu_);
    if (tool.empty()) tool = op;
    commands_.push_back(text::Join(args, " ").empty() ? tool : tool + " " + text::Join(args, " "));
    if (failing_.count(op)) return Error::New("exit status 1");
    return {};
  }

  mutable std::mutex mu_;
  std::map<std::string, std::string> uci_;
  std::vector<Route> routes_;
  std::string addrs_ = "[]";
  std::optional<std::string> ubus_;
  std::map<std::pair<std::string, std::string>, bool> reach_;
  std::map<std::string, bool> deviceDown_;
  std::map<std::string, std::string> files_;
  std::map<std::string, size_t> reads_;
  std::set<std::string> scripts_;
  std::optional<std::string> pidof_;
  std::set<std::string> failing_;
  std::map<std::string, std::function<void()>> once_;
  std::vector<std::string> commands_;
  size_t pings_ = 0;
  std::vector<ScriptRun> scriptRuns_;
  bool holdPings_ = false;
  bool answerLater_ = false;
  bool holdTools_ = false;
  std::vector<std::function<void()>> heldTools_;
  std::vector<std::function<void()>> heldPings_;
};

// A log written to a temporary file that a test reads back.
using LogFile = testutil::LogFile;

// Waits until the pool and then the loop have run everything handed to them (user hooks of an
// engine that has ended still hold its clock).
inline void WaitForPool() {
  testutil::Eventually(
      [] {
        auto st = loop::PoolStats();
        return st.pool_busy == 0 && st.pool_queued == 0;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(1));
  testutil::DrainLoop();
}

// Starts an asynchronous operation on the loop and waits for what it reports (from a test's own
// thread, never the loop's).
template <class T>
T Await(std::function<void(std::function<void(T)>)> start) {
  return testutil::Await<T>([start = std::move(start)](std::function<void(T)> done) {
    loop::Post([start, done = std::move(done)] { start(done); });
  });
}

// Polls pred for up to five seconds.
inline bool Eventually(const std::function<bool()>& pred) {
  return testutil::Eventually(pred, std::chrono::seconds(5), std::chrono::milliseconds(1));
}

}  // namespace kavro::failover::fake
