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

// Printable as a terminal would show it: control characters (C0, DEL, C1), the line and
// paragraph separators, formatting marks and non-characters are not.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space (a space)
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

bool isUnicodeSpace(char32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

void appendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t n;
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t r = text::DecodeRune(s, i, &n);
    if (r == text::kReplacementChar && n == 1 && c >= 0x80) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out += hex[r >> 4];
          out += hex[r & 15];
        } else if (r >= 0x80 && !isPrint(r)) {
          char buf[16];
          if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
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
    if ((r == text::kReplacementChar && n == 1) || isUnicodeSpace(r) || !isPrint(r)) return true;
    i += n;
  }
  return false;
}

void AppendQuotedIfNeeded(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) appendQuoted(out, s);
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
