#include "updater/version.h"

#include <limits>

#include "core/text.h"

namespace kavro::updater {

std::string normalizeVersion(std::string_view v) {
  v = text::TrimSpace(v);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (!v.empty() && v.front() == 'V') v.remove_prefix(1);
  return std::string(v);
}

namespace {

std::vector<std::string> pieces(std::string_view v) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == '-' || v[i] == '.') {
      if (i > start) out.emplace_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<int64_t> leadingNumber(std::string_view piece) {
  if (piece.empty() || !isDigit(piece.front())) return std::nullopt;
  return parseNumericPart(piece);
}

}  // namespace

std::string partAt(const std::vector<std::string>& parts, size_t index) {
  return index < parts.size() ? parts[index] : "0";
}

std::optional<int64_t> parseNumericPart(std::string_view piece) {
  size_t i = 0;
  bool negative = false;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) {
    negative = piece[i] == '-';
    ++i;
  }
  if (i >= piece.size() || piece[i] < '0' || piece[i] > '9') return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
    int digit = piece[i] - '0';
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return negative ? -value : value;
}

int compareVersions(std::string_view a_in, std::string_view b_in) {
  std::string a = normalizeVersion(a_in), b = normalizeVersion(b_in);
  if (a == b) return 0;
  if (a.empty()) return -1;
  if (b.empty()) return 1;
  auto pa = pieces(a), pb = pieces(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    std::string x = partAt(pa, i), y = partAt(pb, i);
    if (x == y) continue;
    // Only a piece that starts with a digit has a number: were a sign enough, "+5" would sit
    // above "3" by its number and below it by its bytes, and the order would go round in a
    // circle ("1.3" < "1.+5" < "1.+a" < "1.3").
    auto nx = leadingNumber(x), ny = leadingNumber(y);
    if (nx && ny && *nx != *ny) return *nx > *ny ? 1 : -1;
    return x > y ? 1 : -1;
  }
  return 0;
}

}  // namespace kavro::updater
