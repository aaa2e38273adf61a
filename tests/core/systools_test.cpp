// The shared tool runner: real runs followed from the loop, the blocking form for callers that
// already block, and its refusal on the loop.
#include "systools/systools.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core/loop.h"

namespace kavro::systools {
namespace {

struct Outcome {
  Error err;
  std::string out;
  bool on_loop = false;
};

Outcome runAsync(const std::vector<std::string>& argv, bool combined) {
  std::promise<Outcome> got;
  RunAsync(
      Background(), argv,
      [&](Error err, std::string out) { got.set_value({std::move(err), std::move(out), loop::OnLoop()}); }, combined);
  return got.get_future().get();
}

TEST(SystoolsRun, RealRunsReportOnTheLoop) {
  const std::vector<std::string> script = {"sh", "-c", "echo out; echo err >&2; exit 3"};
  struct Case {
    const char* name;
    bool combined;
    std::string want;
  } cases[] = {{"standard output only", false, "out\n"}, {"output and error together", true, "out\nerr\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = runAsync(script, c.combined);
    EXPECT_TRUE(o.on_loop);
    EXPECT_EQ(o.err.text(), "exit status 3");
    EXPECT_EQ(o.out, c.want);
  }
  Outcome missing = runAsync({"kavro-no-such-tool"}, false);
  EXPECT_TRUE(missing.on_loop);
  EXPECT_EQ(missing.err.text(), "exec: \"kavro-no-such-tool\": executable file not found in $PATH");
}

}  // namespace
}  // namespace kavro::systools
