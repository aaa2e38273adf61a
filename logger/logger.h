// The process-wide leveled logger. One key=value text line per record:
//   time=2026-12-15T11:37:13.123+01:00 level=INFO msg="Agent is running." key=value ...
// Values that are empty or contain spaces, "=", quotes or non-printable characters are
// written quoted with escapes; errors are written as their text.
// The log of a router is a small ring buffer, and much of what goes into a line comes from
// outside (paths, addresses, request values): every value and every line is cut to a bound,
// and a message repeated in a burst is written a few times, then once more with the count of
// those left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kavro {
class TimeSource;
}

namespace kavro::logger {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// An attribute value, held as its text. Strings (and errors) are quoted when they need it;
// numbers and booleans never do.
class Value {
 public:
  Value(std::string s) : text_(std::move(s)), quotable_(true) {}  // NOLINT
  Value(std::string_view s) : text_(s), quotable_(true) {}         // NOLINT
  Value(const char* s) : text_(s ? s : ""), quotable_(true) {}     // NOLINT
  Value(bool b) : text_(b ? "true" : "false") {}                    // NOLINT
  Value(int v) : text_(std::to_string(v)) {}                        // NOLINT
  Value(long v) : text_(std::to_string(v)) {}                       // NOLINT
  Value(long long v) : text_(std::to_string(v)) {}                  // NOLINT
  Value(unsigned v) : text_(std::to_string(v)) {}                   // NOLINT
  Value(unsigned long v) : text_(std::to_string(v)) {}              // NOLINT
  Value(unsigned long long v) : text_(std::to_string(v)) {}         // NOLINT
  Value(double v);                                                  // NOLINT
  Value(const kavro::Error& e) : text_(e.text()), quotable_(true) {}  // NOLINT
  // Durations in the compact form 1.5s, 250ms, 1m30s.
  template <class R, class P>
  Value(std::chrono::duration<R, P> d)  // NOLINT
      : Value(FromNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())) {}

  const std::string& text() const { return text_; }
  bool quotable() const { return quotable_; }

 private:
  static Value FromNanos(long long ns);
  Value() = default;
  std::string text_;
  bool quotable_ = false;
};

struct Attr {
  std::string key;
  Value value;
};
using Attrs = std::vector<Attr>;

class Sink;

// What one line may take.
struct Bounds {
  // A longer message or value keeps this many bytes (cut where a character ends), then
  // "...(N bytes)" with its whole size.
  size_t value_bytes = 256;
  // A longer line is cut to this many bytes and ends in "...(N bytes)".
  size_t line_bytes = 4096;
  // Of the records with the same level and message within one window, this many are written;
  // the rest are counted, and the first record after the window ends writes the last of them
  // with "repeated" = their count.
  size_t burst_lines = 5;
  std::chrono::milliseconds burst_window{10000};
  TimeSource* time = nullptr;  // the system's clock when null
};

class Logger {
 public:
  // Text lines on fd (standard output after set-up) with the given threshold.
  static Logger Text(int fd, Level threshold, Bounds bounds = {});
  // The pre-set-up form on fd: "2006/01/02 15:04:05 INFO msg key=value".
  static Logger Plain(int fd, Level threshold, Bounds bounds = {});

  // A child that adds attrs to every record, before the record's own.
  Logger With(Attrs attrs) const;

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view msg, const Attrs& attrs = {}) const;
  void Debug(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::Error, msg, attrs); }

 private:
  std::shared_ptr<Sink> sink_;
  Attrs fixed_;
};

// The process-wide default logger (the pre-set-up form on standard error until set).
Logger Default();
void SetDefault(Logger l);

inline void Debug(std::string_view msg, const Attrs& attrs = {}) { Default().Debug(msg, attrs); }
inline void Info(std::string_view msg, const Attrs& attrs = {}) { Default().Info(msg, attrs); }
inline void Warn(std::string_view msg, const Attrs& attrs = {}) { Default().Warn(msg, attrs); }
inline void Error(std::string_view msg, const Attrs& attrs = {}) { Default().Error(msg, attrs); }

// Appends s to out, quoted and escaped when it needs it (exposed for tests).
void AppendQuotedIfNeeded(std::string& out, std::string_view s);
bool NeedsQuoting(std::string_view s);

}  // namespace kavro::logger
