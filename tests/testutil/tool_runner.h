// Stand-ins for the shared tools: a table-like answer function turned into the runner's
// asynchronous shape, answering inside the call.
#pragma once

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

}  // namespace kavro::testutil
