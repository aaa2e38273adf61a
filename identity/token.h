// The agent's persistent identity token: "agent-" and 32 lower-case hex digits, kept in a
// small state file. It is the local API's bearer token, the presence registration token and
// the suffix of the agent's private channel.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace kavro::identity {

inline constexpr const char* kStatePath = "/etc/kavro-agent/state.json";

struct TokenStore {
  std::string path = kStatePath;
  // The random source; replaceable for tests of the failure path.
  std::function<Error(unsigned char* buf, size_t n)> random;
};

// Returns the token from the state file, creating and saving a new one when the file is
// missing or holds no token. A file that cannot be read or decoded is an error and is never
// replaced.
Result<std::string> GetOrCreateToken();
Result<std::string> GetOrCreateToken(const TokenStore& store);

}  // namespace kavro::identity
