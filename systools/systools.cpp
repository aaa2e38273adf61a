#include "systools/systools.h"

#include <regex>

#include "core/json.h"
#include "core/loop.h"
#include "core/text.h"

namespace kavro::systools {

namespace {

// Outputs of these tools are small; anything beyond this is not what we asked for.
constexpr size_t kMaxToolOutput = 4 << 20;

void runReal(const Ctx& ctx, const std::vector<std::string>& argv, bool combined, RunDone done) {
  process::Command cmd;
  cmd.argv = argv;
  cmd.output = combined ? process::Output::Combined : process::Output::Pipe;
  process::RunAsync(ctx, cmd, kMaxToolOutput, [done = std::move(done)](Error err, process::RunResult r) {
    done(std::move(err), std::move(r.output));
  });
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

bool Link::HasFlag(std::string_view f) const {
  for (const auto& x : flags)
    if (x == f) return true;
  return false;
}

Result<std::vector<Link>> ParseIpAddrJSON(std::string_view out) {
  auto parsed = json::Parse(out, kMaxToolOutput);
  if (!parsed) return Error::Wrap("parse ip addr output", parsed.error());
  if (!parsed->is_array()) return Error::New("parse ip addr output: not a json array");
  std::vector<Link> links;
  for (const auto& l : *parsed) {
    if (!l.is_object()) continue;
    Link link;
    link.ifname = str(l, "ifname");
    if (const auto* flags = json::Get(l, "flags"); flags && flags->is_array()) {
      for (const auto& f : *flags)
        if (f.is_string()) link.flags.push_back(f.get<std::string>());
    }
    if (const auto* addrs = json::Get(l, "addr_info"); addrs && addrs->is_array()) {
      for (const auto& a : *addrs) {
        if (!a.is_object()) continue;
        AddrInfo ai;
        ai.family = str(a, "family");
        ai.local = str(a, "local");
        ai.prefixlen = static_cast<int>(json::GetInt(a, "prefixlen").value_or(0));
        ai.broadcast = str(a, "broadcast");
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
  auto parsed = json::Parse(out, kMaxToolOutput);
  if (!parsed) return Error::Wrap("parse ip route output", parsed.error());
  if (!parsed->is_array()) return Error::New("parse ip route output: not a json array");
  std::vector<Route> routes;
  for (const auto& r : *parsed) {
    if (!r.is_object()) continue;
    Route route;
    route.dst = str(r, "dst");
    route.gateway = str(r, "gateway");
    route.dev = str(r, "dev");
    route.metric = json::GetInt(r, "metric").value_or(0);
    route.prefsrc = str(r, "prefsrc");
    route.protocol = str(r, "protocol");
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

std::vector<UciLine> ParseUciShow(std::string_view out) {
  std::vector<UciLine> lines;
  for (const auto& raw : text::Split(out, '\n')) {
    std::string_view line = text::TrimSpace(raw);
    size_t eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) continue;
    std::string_view path = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    auto parts = text::Split(path, '.');
    if (parts.size() < 2 || parts.size() > 3) continue;
    UciLine l;
    l.package = parts[0];
    l.section = parts[1];
    if (parts.size() == 3) l.option = parts[2];
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    l.value = std::string(value);
    lines.push_back(std::move(l));
  }
  return lines;
}

}  // namespace kavro::systools
