// Version texts as update offers and the running agent give them: normalised, then compared
// piece by piece ("1.0.1-104" is the pieces 1, 0, 1 and 104).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::updater {

// Trimmed, without one leading "v" and then one leading "V".
std::string normalizeVersion(std::string_view v);

// -1, 0 or 1 as a is older than, the same as or newer than b. Both are normalised and split at
// "-" and "."; a missing piece counts as "0". At the first differing pair, pieces that start
// with digits of different integers compare as those integers; otherwise (a piece that does not
// start with a digit, a sign included, or the same integer) they compare as byte strings. A
// total order: antisymmetric and transitive, versions that compare 0 being equivalent.
int compareVersions(std::string_view a, std::string_view b);

// The piece at index, or "0" past the end.
std::string partAt(const std::vector<std::string>& parts, size_t index);

// The leading, optionally signed decimal integer of a piece (saturating at the limits of
// int64), if there is one.
std::optional<int64_t> parseNumericPart(std::string_view piece);

}  // namespace kavro::updater
