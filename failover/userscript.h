// The user hook: an optional script run on every failover event with the event in its
// environment (ACTION, INTERFACE, DEVICE and a fixed PATH, nothing else), no arguments, its
// output discarded, made executable before each run and killed after 30 s.
#pragma once

#include <chrono>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "failover/system.h"

namespace kavro::failover {

inline constexpr Duration kUserScriptTimeout = std::chrono::seconds(30);
inline constexpr const char* kUserScriptPATH = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// Runs the hook at path for one event. A blank path or a missing file is no hook (success).
// Blocks only for the file's status and mode (call it off the loop); the script itself runs
// asynchronously and done reports its end on the loop: its failure, the 30 s time-out (on
// time's clock), or a status or mode change that failed.
void RunUserScript(const Ctx& ctx, const std::string& type, const std::string& iface, const std::string& device,
                   const std::string& path, const System& sys, TimeSource& time, DoneFn done);

}  // namespace kavro::failover
