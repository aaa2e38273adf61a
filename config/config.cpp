#include "config/config.h"

#include <cstdlib>

#include <yaml-cpp/yaml.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"

namespace kavro::config {

namespace {

// A configuration file is a handful of keys; refuse anything much larger.
constexpr size_t kMaxConfigBytes = 1 << 20;

void flatten(const YAML::Node& node, const std::string& prefix, std::map<std::string, Value>& out, int depth) {
  if (depth > 32) return;
  if (node.IsMap()) {
    for (const auto& kv : node) {
      if (!kv.first.IsScalar()) continue;
      std::string key = text::ToLower(kv.first.Scalar());
      flatten(kv.second, prefix.empty() ? key : prefix + "." + key, out, depth + 1);
    }
    return;
  }
  if (prefix.empty()) return;
  Value v;
  if (node.IsSequence()) {
    std::vector<std::string> items;
    for (const auto& e : node)
      if (e.IsScalar()) items.push_back(e.Scalar());
    v.list = std::move(items);
  } else if (node.IsScalar()) {
    v.scalar = node.Scalar();
  } else if (node.IsNull()) {
    v.scalar = "";
  } else {
    return;
  }
  out[prefix] = std::move(v);
}

std::string envName(const std::string& key) { return text::ToUpper(key); }

}  // namespace

std::optional<bool> ParseBool(const std::string& s) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes)
    if (s == y) return true;
  for (const char* n : no)
    if (s == n) return false;
  return std::nullopt;
}

std::optional<int64_t> ParseIntAnyBase(const std::string& in) {
  std::string s(text::TrimSpace(in));
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s.erase(0, 2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) base = 8, s.erase(0, 2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2, s.erase(0, 2);
  if (s.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || s[0] == '-' || s[0] == '+') return std::nullopt;
  return neg ? -v : v;
}

std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  for (const auto& part : text::Split(s, ',')) {
    for (auto& f : text::Fields(part)) out.push_back(std::move(f));
  }
  return out;
}

Store::Store() {
  getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

void Store::SetDefault(const std::string& key, Value v) {
  std::lock_guard lk(mu_);
  defaults_[text::ToLower(key)] = std::move(v);
}

void Store::SetFlag(const std::string& key, Value v) {
  std::lock_guard lk(mu_);
  flags_[text::ToLower(key)] = std::move(v);
}

Error Store::LoadYAML(const std::string& text) {
  std::map<std::string, Value> values;
  try {
    YAML::Node root = YAML::Load(text);
    if (!root.IsNull() && !root.IsMap()) return Error::New("config file is not a mapping of keys");
    flatten(root, "", values, 0);
  } catch (const std::exception& e) {
    return Error::New(std::string("parse config: ") + e.what());
  }
  std::lock_guard lk(mu_);
  file_ = std::move(values);
  return Error();
}

Result<std::string> Store::ReadFile(const std::string& explicit_path, const SearchOptions& search) {
  std::string path = explicit_path;
  if (path.empty()) {
    for (const auto& dir : search.dirs) {
      for (const auto& ext : search.extensions) {
        std::string cand = dir + "/" + search.name + "." + ext;
        if (fs::IsFile(cand)) {
          path = cand;
          break;
        }
      }
      if (path.empty() && fs::IsFile(dir + "/" + search.name)) path = dir + "/" + search.name;
      if (!path.empty()) break;
    }
    if (path.empty()) {
      return Error::New("config file \"" + search.name + "\" not found in \"[" + text::Join(search.dirs, " ") + "]\"");
    }
  } else {
    // A named file's format follows its extension; the agent reads the YAML family (JSON
    // objects being YAML too).
    std::string base = fs::Base(path);
    size_t dot = base.rfind('.');
    std::string ext = dot == std::string::npos ? "" : text::ToLower(base.substr(dot + 1));
    if (ext != "yaml" && ext != "yml" && ext != "json") {
      return Error::New("unsupported config type \"" + ext + "\"");
    }
  }
  auto content = fs::ReadFile(path, kMaxConfigBytes);
  if (!content) return content.error();
  if (Error e = LoadYAML(*content)) return Error::Wrap(path, e);
  return path;
}

std::optional<Value> Store::lookup(const std::string& raw_key, bool with_default) const {
  std::string key = text::ToLower(raw_key);
  std::lock_guard lk(mu_);
  if (auto it = flags_.find(key); it != flags_.end()) return it->second;
  if (auto env = getenv(envName(key)); env && !env->empty()) return Value{*env, std::nullopt};
  if (auto it = file_.find(key); it != file_.end()) return it->second;
  if (with_default) {
    if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
  }
  return std::nullopt;
}

bool Store::IsSet(const std::string& key) const { return lookup(key, false).has_value(); }

std::string Store::GetString(const std::string& key) const {
  auto v = lookup(key, true);
  if (!v) return "";
  if (v->scalar) return *v->scalar;
  if (v->list) return text::Join(*v->list, ",");
  return "";
}

bool Store::GetBool(const std::string& key) const {
  auto v = lookup(key, true);
  if (!v || !v->scalar) return false;
  return ParseBool(std::string(text::TrimSpace(*v->scalar))).value_or(false);
}

int64_t Store::GetInt(const std::string& key) const {
  auto v = lookup(key, true);
  if (!v || !v->scalar) return 0;
  return ParseIntAnyBase(*v->scalar).value_or(0);
}

std::vector<std::string> Store::GetStringList(const std::string& key) const {
  auto v = lookup(key, true);
  if (!v) return {};
  if (v->list) return *v->list;
  if (v->scalar) return SplitList(*v->scalar);
  return {};
}

Store& Global() {
  static Store* s = new Store();
  return *s;
}

}  // namespace kavro::config
