// `mac`: the neighbour-table look-up of one address.
#pragma once

#include <iosfwd>
#include <string>

namespace kavro::cmd {

struct MacOptions {
  bool no_ping = false;
  int ping_timeout = 1;
  bool json = false;
};

// Refreshes the neighbour entry with one ping (unless no_ping), looks the address up with
// `ip neigh show` and prints the result. Returns 0 when found, 1 when not.
int RunMac(const std::string& ip, const MacOptions& opts, std::ostream& out, std::ostream& err);

}  // namespace kavro::cmd
