#include "logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include "core/clock.h"
#include "core/failure.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace kavro::logger {

namespace {

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool isUnicodeSpace(char32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

}  // namespace

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
      ++i;
      continue;
    }
    size_t n;
    char32_t r = text::DecodeRune(s, i, &n);
    if ((r == text::kReplacementChar && n == 1) || isUnicodeSpace(r) || !text::IsPrint(r)) return true;
    i += n;
  }
  return false;
}

void AppendQuotedIfNeeded(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) text::AppendQuoted(out, s);
  else out.append(s);
}

Value::Value(double v) : text_(text::FormatFloatG(v)) {}

Value Value::FromNanos(long long ns) {
  // The compact duration form: 0s, 250ms, 1.5s, 1m30s, 2h0m0s.
  Value v;
  if (ns == 0) {
    v.text_ = "0s";
    return v;
  }
  std::string sign = ns < 0 ? "-" : "";
  unsigned long long u = ns < 0 ? static_cast<unsigned long long>(-(ns + 1)) + 1 : static_cast<unsigned long long>(ns);
  auto frac = [](unsigned long long whole, unsigned long long rem, int digits) {
    std::string s = std::to_string(whole);
    if (rem) {
      std::string f = std::to_string(rem);
      f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
      while (f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000ULL) {
    v.text_ = sign + std::to_string(u) + "ns";
  } else if (u < 1000000ULL) {
    v.text_ = sign + frac(u / 1000, u % 1000, 3) + "\xC2\xB5s";
  } else if (u < 1000000000ULL) {
    v.text_ = sign + frac(u / 1000000, u % 1000000, 6) + "ms";
  } else {
    unsigned long long secs = u / 1000000000ULL, rem = u % 1000000000ULL;
    unsigned long long h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
    std::string out = sign;
    if (h) out += std::to_string(h) + "h";
    if (h || m) out += std::to_string(m) + "m";
    out += frac(s, rem, 9) + "s";
    v.text_ = out;
  }
  return v;
}

class Sink {
 public:
  Sink(int fd, Level threshold, bool plain, Bounds bounds)
      : fd_(fd), threshold_(threshold), plain_(plain), bounds_(bounds) {}

  bool Enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(threshold_); }

  void Write(Level level, std::string_view msg, const Attrs& fixed, const Attrs& attrs) {
    std::string scratch;
    msg = text::Bounded(msg, bounds_.value_bytes, scratch);
    Clock::time_point now = bounds_.time ? bounds_.time->Now() : Clock::now();
    std::string out;
    {
      std::lock_guard lk(m_);
      // Bursts that have ended give their count first.
      flushEnded(now, out, false);
      Burst& b = bursts_[{static_cast<int>(level), std::string(msg)}];
      if (b.written == 0) b.start = now;
      if (b.written < bounds_.burst_lines) {
        ++b.written;
        out += format(level, msg, fixed, attrs, 0);
      } else {
        ++b.suppressed;
        b.last = format(level, msg, fixed, attrs, -1);
      }
      // So many distinct messages at once that none is a burst worth holding.
      if (bursts_.size() > kMaxBursts) flushEnded(now, out, true);
      writeAll(out);
    }
  }

 private:
  static constexpr size_t kMaxBursts = 256;
  struct Burst {
    Clock::time_point start{};
    size_t written = 0;
    size_t suppressed = 0;
    std::string last;  // the last record left out, without its count and line end
  };

  void flushEnded(Clock::time_point now, std::string& out, bool all) {
    for (auto it = bursts_.begin(); it != bursts_.end();) {
      Burst& b = it->second;
      if (!all && now - b.start < bounds_.burst_window) {
        ++it;
        continue;
      }
      if (b.suppressed > 0) out += b.last + format(Level::Info, {}, {}, {}, static_cast<long>(b.suppressed));
      it = bursts_.erase(it);
    }
  }

  // One record as a line. repeated: 0 for a plain line; -1 for the head of a record whose
  // count follows (no line end); above 0 for that count alone (" repeated=N" and the line end).
  std::string format(Level level, std::string_view msg, const Attrs& fixed, const Attrs& attrs, long repeated) const {
    if (repeated > 0) return " repeated=" + std::to_string(repeated) + "\n";
    std::string line;
    line.reserve(128);
    auto now = WallClock::now();
    if (plain_) {
      time_t secs = WallClock::to_time_t(now);
      struct tm tm {};
      localtime_r(&secs, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
      line += buf;
      line += levelName(level);
      line += ' ';
      line.append(msg);
    } else {
      line += "time=";
      line += FormatRFC3339(now, TimeZone::Local, TimePrecision::Millis);
      line += " level=";
      line += levelName(level);
      line += " msg=";
      AppendQuotedIfNeeded(line, msg);
    }
    std::string scratch;
    auto add = [&](const Attr& a) {
      line += ' ';
      AppendQuotedIfNeeded(line, text::Bounded(a.key, bounds_.value_bytes, scratch));
      line += '=';
      std::string_view v = text::Bounded(a.value.text(), bounds_.value_bytes, scratch);
      if (a.value.quotable()) AppendQuotedIfNeeded(line, v);
      else line += v;
    };
    for (const auto& a : fixed) add(a);
    for (const auto& a : attrs) add(a);
    if (line.size() > bounds_.line_bytes) {
      std::string whole = std::to_string(line.size());
      size_t cut = bounds_.line_bytes;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      line.resize(cut);
      line += "...(" + whole + " bytes)";
    }
    if (repeated == 0) line += '\n';
    return line;
  }

  void writeAll(std::string_view rest) {
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::mutex m_;
  int fd_;
  Level threshold_;
  bool plain_;
  Bounds bounds_;
  std::map<std::pair<int, std::string>, Burst> bursts_;  // by level and message
};

Logger Logger::Text(int fd, Level threshold, Bounds bounds) {
  Logger l;
  l.sink_ = std::make_shared<Sink>(fd, threshold, false, bounds);
  return l;
}

Logger Logger::Plain(int fd, Level threshold, Bounds bounds) {
  Logger l;
  l.sink_ = std::make_shared<Sink>(fd, threshold, true, bounds);
  return l;
}

Logger Logger::With(Attrs attrs) const {
  Logger l = *this;
  for (auto& a : attrs) l.fixed_.push_back(std::move(a));
  return l;
}

bool Logger::Enabled(Level level) const { return sink_ && sink_->Enabled(level); }

void Logger::Log(Level level, std::string_view msg, const Attrs& attrs) const {
  if (!Enabled(level)) return;
  sink_->Write(level, msg, fixed_, attrs);
}

namespace {
std::mutex g_default_mu;
Logger& defaultSlot() {
  static Logger* l = new Logger(Logger::Plain(2, Level::Info));  // outlives every thread
  return *l;
}
}  // namespace

Logger Default() {
  std::lock_guard lk(g_default_mu);
  return defaultSlot();
}

void SetDefault(Logger l) {
  std::lock_guard lk(g_default_mu);
  defaultSlot() = std::move(l);
}

namespace {
void reportBackgroundFailure(std::string_view task, std::string_view error) {
  Default().Error("Background task failed", {{"task", task}, {"error", error}});
}
// Failures of the core's background work are records of the default logger from the start.
[[maybe_unused]] const bool g_reports_installed = (SetFailureReporter(&reportBackgroundFailure), true);
}  // namespace

}  // namespace kavro::logger
