// The layered configuration store: for each key, a flag given on the command line, else an
// environment variable (the key upper-cased with its dots kept, e.g. SOCKET.URL; an empty
// variable counts as unset), else the configuration file (YAML; keys nest by their dotted
// parts and match without regard to case), else the flag's default.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace kavro::config {

// A value in one layer: a scalar text or a list of texts.
struct Value {
  std::optional<std::string> scalar;
  std::optional<std::vector<std::string>> list;
};

// Where the file is looked for when no path is given, and the names tried.
struct SearchOptions {
  std::vector<std::string> dirs = {"/etc", "."};
  std::string name = "kavro-agent";
  std::vector<std::string> extensions = {"json", "toml", "yaml", "yml", "properties", "props", "prop",
                                         "hcl", "tfvars", "dotenv", "env", "ini"};
};

class Store {
 public:
  // Environment look-up; replaceable for tests.
  std::function<std::optional<std::string>(const std::string& name)> getenv;

  Store();

  void SetDefault(const std::string& key, Value v);
  void SetFlag(const std::string& key, Value v);  // a flag given on the command line

  // Reads the configuration file: the given path (format by extension), or the first file
  // found by the search. Returns the path read, or the error (no file, unreadable, parse error).
  Result<std::string> ReadFile(const std::string& explicit_path, const SearchOptions& search = {});
  // Parses YAML text into the file layer (exposed for tests).
  Error LoadYAML(const std::string& text);

  std::string GetString(const std::string& key) const;
  bool GetBool(const std::string& key) const;
  int64_t GetInt(const std::string& key) const;
  std::vector<std::string> GetStringList(const std::string& key) const;
  bool IsSet(const std::string& key) const;  // set in any layer but the defaults

 private:
  std::optional<Value> lookup(const std::string& key, bool with_default) const;
  mutable std::mutex mu_;
  std::map<std::string, Value> defaults_, flags_, file_;
};

// The process-wide store the command line fills and every module reads.
Store& Global();

// Conversions as the store applies them, exposed for tests: booleans accept 1/t/true/0/f/false
// in any common case; integers accept decimal or 0x/0o/0b prefixes; lists split scalars at
// commas and white space.
std::optional<bool> ParseBool(const std::string& s);
std::optional<int64_t> ParseIntAnyBase(const std::string& s);
std::vector<std::string> SplitList(const std::string& s);

}  // namespace kavro::config
