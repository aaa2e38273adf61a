// `kproxy`: opens a proxy session to a LAN device through the running agent's API, prints its
// state, URL and log as they change, stops it on the first Ctrl+C and gives up on the second.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace kavro::cmd {

struct KproxyOptions {
  bool json = false;
  int64_t ttl = 0;
  std::string source_ip;
  std::string source_dev = "br-lan";
};

// The exit status: 0 when a live session ended normally or the stream ended cleanly, 1 on an
// error or a failed session, 130 on a second interrupt.
int RunKproxy(const std::string& upstream, const KproxyOptions& opts, std::ostream& out, std::ostream& err);

}  // namespace kavro::cmd
