// RFC 3339 time texts: local time with its zone offset or UTC, a zero offset written "Z".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro {

using WallClock = std::chrono::system_clock;

enum class TimeZone { Local, UTC };
enum class TimePrecision {
  Seconds,    // 2026-12-15T11:37:13+01:00
  Millis,     // 2026-12-15T11:37:13.120+01:00 (always three digits)
  NanosTrim,  // 2026-12-15T11:37:13.12+01:00 (nanoseconds, trailing zeros dropped)
};

std::string FormatRFC3339(WallClock::time_point t, TimeZone zone = TimeZone::Local,
                          TimePrecision precision = TimePrecision::Seconds);

// Parses an RFC 3339 text (fractional seconds optional); nullopt on garbage.
std::optional<WallClock::time_point> ParseRFC3339(std::string_view s);

// Nanoseconds since 1970, as job identifiers use them.
int64_t UnixNanos(WallClock::time_point t = WallClock::now());

}  // namespace kavro
