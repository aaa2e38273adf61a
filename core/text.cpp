#include "core/text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kavro::text {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

namespace {
// ASCII only, whatever the C locale says: protocol names and keys are ASCII.
inline char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
inline char upperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }
}  // namespace

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upperASCII(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isSpace(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view Bounded(std::string_view s, size_t max, std::string& scratch) {
  if (s.size() <= max) return s;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  scratch.assign(s.substr(0, cut));
  scratch += "...(" + std::to_string(s.size()) + " bytes)";
  return scratch;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // One sign: "+-5" is not a number.
  if (s.front() == '+' && s.size() > 1 && s[1] != '-') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '+' && s.size() > 1 && s[1] != '-') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *len = 1;
  if (c < 0x80) return c;
  size_t need;
  char32_t r, min;
  if (c >= 0xC2 && c <= 0xDF) { need = 1; r = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { need = 2; r = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { need = 3; r = c & 0x07; min = 0x10000; }
  else return kReplacementChar;
  if (i + need >= s.size()) return kReplacementChar;
  for (size_t k = 1; k <= need; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return kReplacementChar;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kReplacementChar;
  *len = need + 1;
  return r;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n;
    if (DecodeRune(s, i, &n) == kReplacementChar && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += n;
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (r == kReplacementChar && n == 1) AppendRune(out, kReplacementChar);
    else out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

namespace {

// Shortest round-trip digits and decimal exponent: v = 0.d1d2d3... x 10^dp.
struct Digits {
  std::string d;
  int dp = 0;
  bool neg = false;
};

Digits shortest(double v) {
  Digits out;
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, p);
  if (!s.empty() && s[0] == '-') {
    out.neg = true;
    s.erase(0, 1);
  }
  size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  int exp = std::atoi(s.c_str() + e + 1);
  for (char c : mant)
    if (c != '.') out.d += c;
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  out.dp = exp + 1;
  if (out.d == "0") out.dp = 0;
  return out;
}

std::string fmtE(const Digits& g) {
  std::string s = g.neg ? "-" : "";
  s += g.d[0];
  if (g.d.size() > 1) {
    s += '.';
    s += g.d.substr(1);
  }
  int exp = g.d == "0" ? 0 : g.dp - 1;
  s += 'e';
  s += exp < 0 ? '-' : '+';
  int a = std::abs(exp);
  if (a < 10) s += '0';
  s += std::to_string(a);
  return s;
}

std::string fmtF(const Digits& g) {
  std::string s = g.neg ? "-" : "";
  if (g.dp <= 0) {
    s += "0";
    if (g.d != "0") {
      s += '.';
      s.append(static_cast<size_t>(-g.dp), '0');
      s += g.d;
    }
    return s;
  }
  if (static_cast<size_t>(g.dp) >= g.d.size()) {
    s += g.d;
    s.append(static_cast<size_t>(g.dp) - g.d.size(), '0');
    return s;
  }
  s += g.d.substr(0, static_cast<size_t>(g.dp));
  s += '.';
  s += g.d.substr(static_cast<size_t>(g.dp));
  return s;
}

std::string nonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

std::string FormatFloatG(double v) {
  if (!std::isfinite(v)) return nonFinite(v);
  Digits g = shortest(v);
  int exp = g.dp - 1;
  // As printf's %g with the shortest digits: exponent form below 1e-4 and from 1e6 on.
  if (g.d != "0" && (exp < -4 || exp >= 6)) return fmtE(g);
  return fmtF(g);
}

std::string FormatFloatJSON(double v) {
  if (!std::isfinite(v)) return "null";
  double a = std::fabs(v);
  Digits g = shortest(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = fmtE(g);
    // e-07 -> e-7, as JavaScript writes it.
    size_t e = s.find('e');
    if (e + 2 < s.size() && s[e + 2] == '0' && s.size() - e == 4) s.erase(e + 2, 1);
    return s;
  }
  return fmtF(g);
}

std::string HexEncode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Printable as a terminal would show it: control characters (C0, DEL, C1), the line and
// paragraph separators, formatting marks and non-characters are not.
bool IsPrint(char32_t r) {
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

void AppendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t n;
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t r = DecodeRune(s, i, &n);
    if (r == kReplacementChar && n == 1 && c >= 0x80) {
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
        } else if (r >= 0x80 && !IsPrint(r)) {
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

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace kavro::text
