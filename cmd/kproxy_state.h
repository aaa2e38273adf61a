// What the proxy launcher has shown so far, and how one session snapshot is rendered against it:
// state and URL lines when they change, each log line once, JSON lines in JSON mode, and whether
// the run is over with which exit status.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace kavro::cmd {

class KproxyCLIState {
 public:
  explicit KproxyCLIState(bool json) : json_(json) {}

  struct Verdict {
    bool over = false;
    int status = 0;
  };
  // Renders data (a snapshot object) to out when its sequence is new, then says whether the
  // run is over.
  Verdict Render(const json::Json& data, std::ostream& out);

  bool SeenLive() const { return live_; }

 private:
  bool json_;
  int64_t rendered_ = -1;  // highest sequence printed
  size_t log_lines_ = 0;
  bool live_ = false;
  std::string state_, detail_;
  std::optional<std::string> url_;
};

// The agent's event stream as the launcher reads it: lines (a "\r" before the "\n" dropped),
// of which "data: " lines carrying a JSON object whose "data" is a snapshot count and the rest
// are skipped. A line is kept across chunks up to kMaxLine bytes.
class KproxyStreamReader {
 public:
  static constexpr size_t kMaxLine = 64 << 10;
  struct Outcome {
    bool over = false;  // a snapshot ended the run, with status
    int status = 0;
    bool too_long = false;  // a line passed kMaxLine
  };
  // Renders each snapshot the chunk completes through state to out; stops at the first that
  // ends the run or at a line too long.
  Outcome Feed(std::string_view chunk, KproxyCLIState& state, std::ostream& out);

 private:
  std::string line_;
};

}  // namespace kavro::cmd
