#include "systools/systools.h"

#include <cstdint>
#include <regex>

#include "core/json.h"
#include "core/loop.h"
#include "core/text.h"

namespace kavro::systools {

namespace {

void runReal(const Ctx& ctx, const std::vector<std::string>& argv, bool combined, RunDone done) {
  process::Command cmd;
  cmd.argv = argv;
  cmd.output = combined ? process::Output::Combined : process::Output::Pipe;
  process::RunAsync(ctx, cmd, kMaxToolOutput, [done = std::move(done)](Error err, process::RunResult r) {
    done(std::move(err), std::move(r.output));
  });
}

// A member that must be a string when present (null counts as absent).
Error takeString(const json::Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Error::New(std::string("member \"") + key + "\" is not a string");
  *out = it->get<std::string>();
  return {};
}

Error takeInt(const json::Json& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return Error::New(std::string("member \"") + key + "\" is out of range");
    *out = static_cast<int64_t>(it->get<uint64_t>());
    return {};
  }
  if (!it->is_number_integer()) return Error::New(std::string("member \"") + key + "\" is not an integer");
  *out = it->get<int64_t>();
  return {};
}

// A member that must be an array when present; nullptr when absent.
Result<const json::Json*> takeArray(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const json::Json*>(nullptr);
  if (!it->is_array()) return Error::New(std::string("member \"") + key + "\" is not an array");
  return &*it;
}

Result<json::Json> parseArray(std::string_view out) {
  auto parsed = json::Parse(out, kMaxToolOutput);
  if (!parsed) return parsed.error();
  if (!parsed->is_array()) return Error::New("not a json array");
  return parsed;
}

std::string str(const json::Json& obj, std::string_view key) { return json::GetString(obj, key).value_or(""); }

}  // namespace

RunFn& Runner() {
  static RunFn fn = runReal;
  return fn;
}

void RunAsync(const Ctx& ctx, const std::vector<std::string>& argv, RunDone done, bool combined) {
  Runner()(ctx, argv, combined, std::move(done));
}

namespace {

void runOutput(const Ctx& ctx, std::vector<std::string> argv, OutputDone done) {
  RunAsync(ctx, argv, [done = std::move(done)](Error err, std::string out) {
    if (err) return done(std::move(err));
    done(std::move(out));
  });
}

}  // namespace

void UciShow(const Ctx& ctx, const std::string& package, OutputDone done) {
  runOutput(ctx, {"uci", "-q", "show", package}, std::move(done));
}

void IpJSON(const Ctx& ctx, const std::vector<std::string>& args, OutputDone done) {
  std::vector<std::string> argv = {"ip", "-j"};
  argv.insert(argv.end(), args.begin(), args.end());
  runOutput(ctx, std::move(argv), std::move(done));
}

void NetifdDump(const Ctx& ctx, OutputDone done) {
  runOutput(ctx, {"ubus", "call", "network.interface", "dump"}, std::move(done));
}

bool Link::HasFlag(std::string_view f) const {
  for (const auto& x : flags)
    if (x == f) return true;
  return false;
}

Result<std::vector<Link>> ParseIpAddrJSON(std::string_view out) {
  auto arr = parseArray(out);
  if (!arr) return arr.error();
  std::vector<Link> links;
  for (const auto& l : *arr) {
    if (!l.is_object()) return Error::New("link is not a json object");
    Link link;
    if (Error e = takeString(l, "ifname", &link.ifname)) return e;
    auto flags = takeArray(l, "flags");
    if (!flags) return flags.error();
    if (*flags) {
      for (const auto& f : **flags) {
        if (!f.is_string()) return Error::New("member \"flags\" holds a non-string");
        link.flags.push_back(f.get<std::string>());
      }
    }
    auto addrs = takeArray(l, "addr_info");
    if (!addrs) return addrs.error();
    if (*addrs) {
      for (const auto& a : **addrs) {
        if (!a.is_object()) return Error::New("address is not a json object");
        AddrInfo ai;
        int64_t prefixlen = 0;
        for (Error e : {takeString(a, "family", &ai.family), takeString(a, "local", &ai.local),
                        takeInt(a, "prefixlen", &prefixlen), takeString(a, "broadcast", &ai.broadcast)}) {
          if (e) return e;
        }
        ai.prefixlen = static_cast<int>(prefixlen);
        link.addr_info.push_back(std::move(ai));
      }
    }
    links.push_back(std::move(link));
  }
  return links;
}

std::vector<Neighbour> ParseIpNeigh(std::string_view out) {
  std::vector<Neighbour> result;
  for (const auto& line : text::Split(out, '\n')) {
    auto f = text::Fields(line);
    if (f.empty()) continue;
    Neighbour n;
    n.ip = f[0];
    n.fields = f.size();
    for (size_t i = 1; i + 1 < f.size(); ++i) {
      if (f[i] == "lladdr") {
        n.mac = f[i + 1];
        break;
      }
    }
    result.push_back(std::move(n));
  }
  return result;
}

std::optional<std::string> FindLladdr(std::string_view out) {
  static const std::regex re(R"(lladdr\s+([0-9a-fA-F:]{17}))");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(out.begin(), out.end(), m, re)) return std::nullopt;
  return text::ToLower(m[1].str());
}

Result<std::vector<Route>> ParseRoutesJSON(std::string_view out) {
  auto arr = parseArray(out);
  if (!arr) return arr.error();
  std::vector<Route> routes;
  for (const auto& r : *arr) {
    if (!r.is_object()) return Error::New("route is not a json object");
    Route route;
    for (Error e : {takeString(r, "dst", &route.dst), takeString(r, "gateway", &route.gateway),
                    takeString(r, "dev", &route.dev), takeInt(r, "metric", &route.metric),
                    takeString(r, "prefsrc", &route.prefsrc), takeString(r, "protocol", &route.protocol)}) {
      if (e) return e;
    }
    routes.push_back(std::move(route));
  }
  return routes;
}

std::vector<std::string> PingArgv(const PingArgs& a) {
  std::vector<std::string> argv = {"ping", "-c", std::to_string(a.count), "-W", std::to_string(a.wait_seconds)};
  if (!a.interface.empty()) {
    argv.push_back("-I");
    argv.push_back(a.interface);
  }
  if (a.end_of_options) argv.push_back("--");
  argv.push_back(a.address);
  return argv;
}

PingSummary ParsePingSummary(std::string_view out) {
  PingSummary s;
  for (const auto& line : text::Split(out, '\n')) {
    if (line.find("min/avg/max") == std::string::npos) continue;
    s.found = true;
    auto halves = text::Split(line, '=');
    if (halves.size() != 2) return s;
    auto values = text::Split(text::TrimSpace(halves[1]), '/');
    if (values.size() < 2) return s;
    s.avg_ms = text::ParseFloat(values[1]);
    return s;
  }
  return s;
}

// ---- uci ------------------------------------------------------------------------------------

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The items of a value as uci prints it: single-quoted words separated by blanks, a quote
// inside an item written '\''. Nothing when the value has another shape.
std::optional<std::vector<std::string>> quotedItems(std::string_view v) {
  std::vector<std::string> items;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && blank(v[i])) ++i;
    if (i == v.size()) break;
    std::string item;
    while (i < v.size() && !blank(v[i])) {
      if (v[i] == '\'') {
        size_t close = v.find('\'', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        item.append(v.substr(i + 1, close - i - 1));
        i = close + 1;
      } else if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '\'') {
        item.push_back('\'');
        i += 2;
      } else {
        return std::nullopt;
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

void addValues(UciSection& sec, const std::string& name, std::vector<std::string> values, bool list_line) {
  if (auto opt = sec.options.find(name); opt != sec.options.end()) {
    auto& list = sec.lists[name];
    list.push_back(std::move(opt->second));
    sec.options.erase(opt);
    for (auto& v : values) list.push_back(std::move(v));
    return;
  }
  if (auto l = sec.lists.find(name); l != sec.lists.end() || list_line) {
    auto& list = sec.lists[name];
    for (auto& v : values) list.push_back(std::move(v));
    return;
  }
  sec.options[name] = std::move(values.front());
}

// White space trimmed, then every leading and trailing ' and " removed.
std::string trimUciValue(std::string_view s) { return std::string(text::Trim(text::TrimSpace(s), "'\"")); }

}  // namespace

std::vector<std::string> UciSection::Values(const std::string& option) const {
  std::vector<std::string> out;
  if (auto l = lists.find(option); l != lists.end()) out = l->second;
  if (auto o = options.find(option); o != options.end() && !text::TrimSpace(o->second).empty())
    out.push_back(o->second);
  return out;
}

std::string UciSection::Option(const std::string& option) const {
  auto it = options.find(option);
  return it == options.end() ? "" : it->second;
}

std::vector<UciSection> ParseUciShow(std::string_view out) {
  std::vector<UciSection> sections;
  std::map<std::string, size_t> index;
  for (const auto& raw : text::Split(out, '\n')) {
    std::string_view line = text::TrimSpace(raw);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = text::TrimSpace(line.substr(0, eq));
    std::string_view value = text::TrimSpace(line.substr(eq + 1));
    auto parts = text::Split(key, '.');
    if (parts.size() < 2) continue;
    auto [it, added] = index.emplace(parts[0] + "." + parts[1], sections.size());
    if (added) {
      UciSection sec;
      sec.package = parts[0];
      sec.name = parts[1];
      sections.push_back(std::move(sec));
    }
    UciSection& sec = sections[it->second];
    if (parts.size() == 2) {
      sec.type = trimUciValue(value);
      continue;
    }
    auto items = quotedItems(value);
    if (items && items->size() >= 2) {
      addValues(sec, parts[2], std::move(*items), true);
    } else {
      addValues(sec, parts[2], {trimUciValue(value)}, false);
    }
  }
  return sections;
}

// ---- ubus -----------------------------------------------------------------------------------

namespace {

bool hasDefaultRoute(const json::Json& iface) {
  const auto* routes = json::Get(iface, "route");
  if (!routes || !routes->is_array()) return false;
  for (const auto& r : *routes) {
    if (!r.is_object()) continue;
    auto mask = json::GetInt(r, "mask");
    if (!mask || *mask != 0) continue;
    std::string raw = str(r, "target");
    std::string_view target = text::TrimSpace(raw);
    if (target == "0.0.0.0" || target == "::") return true;
  }
  return false;
}

}  // namespace

Result<std::vector<NetifdInterface>> ParseInterfaceDump(std::string_view out) {
  auto parsed = json::Parse(out, kMaxToolOutput);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error::New("not a json object");
  const json::Json* list = json::Get(*parsed, "interface");
  if (!list || !list->is_array()) return Error::New("no interface list");
  std::vector<NetifdInterface> ifaces;
  for (const auto& i : *list) {
    if (!i.is_object()) continue;
    NetifdInterface n;
    n.interface = str(i, "interface");
    n.up = json::GetBool(i, "up") == true;
    n.device = str(i, "device");
    n.l3_device = str(i, "l3_device");
    n.default_route = hasDefaultRoute(i);
    if (const auto* addrs = json::Get(i, "ipv4-address"); addrs && addrs->is_array()) {
      for (const auto& a : *addrs) {
        if (!a.is_object()) continue;
        if (auto addr = json::GetString(a, "address")) n.ipv4_addresses.push_back(std::move(*addr));
      }
    }
    ifaces.push_back(std::move(n));
  }
  return ifaces;
}

}  // namespace kavro::systools
