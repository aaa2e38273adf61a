#include "core/json.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/text.h"

namespace kavro::json {

namespace {

void appendString(std::string& out, std::string_view s, bool html) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n;
    char32_t r = text::DecodeRune(s, i, &n);
    if (r == text::kReplacementChar && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

template <class J>
void encode(std::string& out, const J& v, const EncodeOptions& o, int depth) {
  auto newline = [&](int d) {
    if (o.indent.empty()) return;
    out += '\n';
    for (int k = 0; k < d; ++k) out += o.indent;
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); break;
    case nlohmann::json::value_t::number_float: out += text::FormatFloatJSON(v.template get<double>()); break;
    case nlohmann::json::value_t::string: appendString(out, v.template get_ref<const std::string&>(), o.escape_html); break;
    case nlohmann::json::value_t::binary: out += "null"; break;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        encode(out, e, o, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        appendString(out, it.key(), o.escape_html);
        out += o.indent.empty() ? ":" : ": ";
        encode(out, it.value(), o, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

// Nesting depth of a JSON text, ignoring brackets inside strings.
bool tooDeep(std::string_view s) {
  int depth = 0;
  bool in_str = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_str) {
      if (c == '\\') ++i;
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') in_str = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') --depth;
  }
  return false;
}

std::string cleanMessage(const char* what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 1: ..." -> "parse error at ..."
  std::string s = what;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find("] ");
    if (close != std::string::npos) s.erase(0, close + 2);
  }
  return s;
}

template <class J>
Result<J> parse(std::string_view text, size_t max_bytes) {
  if (text.size() > max_bytes) {
    return Error::New("json text of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                      std::to_string(max_bytes));
  }
  if (tooDeep(text)) return Error::New("json nesting exceeds " + std::to_string(kMaxDepth) + " levels");
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error::New(cleanMessage(e.what()));
  }
}

}  // namespace

std::string Encode(const Json& v, const EncodeOptions& opts) {
  std::string out;
  encode(out, v, opts, 0);
  return out;
}

std::string Encode(const OrderedJson& v, const EncodeOptions& opts) {
  std::string out;
  encode(out, v, opts, 0);
  return out;
}

Result<Json> Parse(std::string_view text, size_t max_bytes) { return parse<Json>(text, max_bytes); }
Result<OrderedJson> ParseOrdered(std::string_view text, size_t max_bytes) {
  return parse<OrderedJson>(text, max_bytes);
}

void SortKeys(OrderedJson& v, bool recursive) {
  if (v.is_array() && recursive) {
    for (auto& e : v) SortKeys(e, true);
    return;
  }
  if (!v.is_object()) return;
  std::vector<std::pair<std::string, OrderedJson>> members;
  for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), std::move(it.value()));
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  OrderedJson out = OrderedJson::object();
  for (auto& [k, val] : members) {
    if (recursive) SortKeys(val, true);
    out[k] = std::move(val);
  }
  v = std::move(out);
}

OrderedJson ToOrdered(const Json& v) {
  // Json objects iterate in key order, so the copy comes out sorted.
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      OrderedJson out = OrderedJson::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = ToOrdered(it.value());
      return out;
    }
    case nlohmann::json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      for (const auto& e : v) out.push_back(ToOrdered(e));
      return out;
    }
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::boolean: return v.get<bool>();
    case nlohmann::json::value_t::number_integer: return v.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: return v.get<uint64_t>();
    case nlohmann::json::value_t::number_float: return v.get<double>();
    default: return nullptr;
  }
}

const Json* Get(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> GetString(const Json& obj, std::string_view key) {
  const Json* v = Get(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> GetBool(const Json& obj, std::string_view key) {
  const Json* v = Get(obj, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> GetInt(const Json& obj, std::string_view key) {
  const Json* v = Get(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> GetNumber(const Json& obj, std::string_view key) {
  const Json* v = Get(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

}  // namespace kavro::json
