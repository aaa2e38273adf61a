// Fetching an update package: a GET through the agent's HTTP client, streamed into a new file
// while its SHA-256 digest is computed in the same pass, bounded in size (the directory is RAM on
// a router), and checked against the offer's digest. Never blocks: the body is written as it
// arrives on the loop, and the outcome comes back there.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace kavro::updater {

inline constexpr size_t kMaxPackageBytes = 64 << 20;

struct DownloadRequest {
  std::string url;
  std::string sha256;       // expected digest, hexadecimal; compared trimmed and in lower case
  std::string dir = "/tmp"; // the file is made there as kavro-agent-update-<random>.ipk
  Duration timeout = std::chrono::seconds(600);  // the whole request
  size_t max_bytes = kMaxPackageBytes;
  std::string ca_file;      // trusted authorities instead of the system's (tests)
};

// done runs once on the loop with the path of the verified package, or the error: "missing
// package URL", the transport's error, "unexpected HTTP status N", "package too large", "write
// package: ...", "checksum mismatch: got X want Y" (also when no digest is expected). No file is
// left behind on any error. May be called from any thread.
using DownloadDone = std::function<void(Result<std::string> path)>;
void DownloadPackage(const Ctx& ctx, const DownloadRequest& req, DownloadDone done);

}  // namespace kavro::updater
