// What the proxy launcher has shown so far, and how one session snapshot is rendered against it:
// state and URL lines when they change, each log line once, JSON lines in JSON mode, and whether
// the run is over with which exit status.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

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

}  // namespace kavro::cmd
