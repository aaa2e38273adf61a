// Stand-ins for the shared tools: a table-like answer function turned into the runner's
// asynchronous shape, answering inside the call; or stand-in programs in a directory that the
// real runner starts in place of the router's tools.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "systools/systools.h"

namespace kavro::testutil {

// What a stand-in answers for one run: fills out and returns the run's error.
using ToolAnswer = std::function<Error(const Ctx& ctx, const std::vector<std::string>& argv, bool combined,
                                       std::string* out)>;

// A runner that answers every run at once with answer's output and error.
inline systools::RunFn AnswerAtOnce(ToolAnswer answer) {
  return [answer = std::move(answer)](const Ctx& ctx, const std::vector<std::string>& argv, bool combined,
                                      systools::RunDone done) {
    std::string out;
    Error err = answer(ctx, argv, combined, &out);
    done(std::move(err), std::move(out));
  };
}

// argv with argv[0] swapped for DIR/argv[0] when dir holds such a program: the stand-ins in dir
// come first, as they would first on PATH, without changing PATH for the whole process (which
// the loop and pool threads read while they start children).
inline std::vector<std::string> PreferStandIn(const std::string& dir, std::vector<std::string> argv) {
  if (argv.empty() || argv[0].find('/') != std::string::npos) return argv;
  std::string standIn = dir + "/" + argv[0];
  if (::access(standIn.c_str(), X_OK) == 0) argv[0] = std::move(standIn);
  return argv;
}

// For the guard's life the shared tool runner is the real one with the stand-ins in dir first.
class StandInTools {
 public:
  explicit StandInTools(const std::string& dir) : saved_(systools::Runner()) {
    systools::Runner() = [real = saved_, dir](const Ctx& ctx, const std::vector<std::string>& argv, bool combined,
                                              systools::RunDone done) {
      real(ctx, PreferStandIn(dir, argv), combined, std::move(done));
    };
  }
  ~StandInTools() { systools::Runner() = saved_; }
  StandInTools(const StandInTools&) = delete;
  StandInTools& operator=(const StandInTools&) = delete;

 private:
  systools::RunFn saved_;
};

}  // namespace kavro::testutil
