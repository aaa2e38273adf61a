// JSON on nlohmann/json. Json (std::map) writes object members in ascending byte order of
// their keys, as maps are written; OrderedJson keeps insertion order, as records are
// written. Encode writes what the agent's peers expect: integers stay integers, reals in their
// shortest round-trip form (100.0 -> 100), <, > and & escaped as \u003c, \u003e, \u0026, and
// invalid UTF-8 replaced by U+FFFD instead of failing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace kavro::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct EncodeOptions {
  bool escape_html = true;
  // Indentation per level; empty for the compact form.
  std::string indent;
};

std::string Encode(const Json& v, const EncodeOptions& opts = {});
std::string Encode(const OrderedJson& v, const EncodeOptions& opts = {});

// The largest nesting that Parse accepts.
constexpr int kMaxDepth = 128;
// Default bound on the size of a JSON text taken from outside.
constexpr size_t kDefaultMaxBytes = 1 << 20;

// Parses one JSON text (white space around it allowed). Errors read like
// "invalid character at line 1, column 2: ..." and never throw; texts longer than max_bytes or
// nested deeper than kMaxDepth are refused.
Result<Json> Parse(std::string_view text, size_t max_bytes = kDefaultMaxBytes);
Result<OrderedJson> ParseOrdered(std::string_view text, size_t max_bytes = kDefaultMaxBytes);

// Reorders an object's members into ascending byte order of their keys, as a map is written
// (nested objects too when recursive). Non-objects are left alone.
void SortKeys(OrderedJson& v, bool recursive = false);
// The same value with members in the other representation.
OrderedJson ToOrdered(const Json& v);

// Typed member look-ups that never throw: nullopt when absent or of another type.
std::optional<std::string> GetString(const Json& obj, std::string_view key);
std::optional<bool> GetBool(const Json& obj, std::string_view key);
std::optional<int64_t> GetInt(const Json& obj, std::string_view key);  // integral numbers only
std::optional<double> GetNumber(const Json& obj, std::string_view key);
const Json* Get(const Json& obj, std::string_view key);

}  // namespace kavro::json
