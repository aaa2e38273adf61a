#include "logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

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
  Sink(int fd, Level threshold, bool plain) : fd_(fd), threshold_(threshold), plain_(plain) {}

  bool Enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(threshold_); }

  void Write(Level level, std::string_view msg, const Attrs& fixed, const Attrs& attrs) {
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
    auto add = [&](const Attr& a) {
      line += ' ';
      AppendQuotedIfNeeded(line, a.key);
      line += '=';
      if (a.value.quotable()) AppendQuotedIfNeeded(line, a.value.text());
      else line += a.value.text();
    };
    for (const auto& a : fixed) add(a);
    for (const auto& a : attrs) add(a);
    line += '\n';
    std::lock_guard lk(m_);
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::mutex m_;
  int fd_;
  Level threshold_;
  bool plain_;
};

Logger Logger::Text(int fd, Level threshold) {
  Logger l;
  l.sink_ = std::make_shared<Sink>(fd, threshold, false);
  return l;
}

Logger Logger::Plain(int fd, Level threshold) {
  Logger l;
  l.sink_ = std::make_shared<Sink>(fd, threshold, true);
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

}  // namespace kavro::logger
