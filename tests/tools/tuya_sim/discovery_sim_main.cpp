// Runs the discovery side of the Tuya simulator until killed.
//   tuya_sim_discovery [--broadcast=ADDR] [--ports=6666,6667,7000] [--interval-ms=N]
//                      [--no-answer] [--device=JSON]... [--log=FILE]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "core/text.h"
#include "tests/tools/tuya_sim/discovery_sim.h"

int main(int argc, char** argv) {
  using namespace kavro;
  tuya::sim::DiscoverySimOptions opts;
  std::string logPath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&](std::string_view flag) -> std::optional<std::string> {
      if (a.rfind(std::string(flag) + "=", 0) == 0) return a.substr(flag.size() + 1);
      return std::nullopt;
    };
    if (auto v = val("--broadcast")) opts.broadcast_address = *v;
    else if (auto v = val("--ports")) {
      opts.broadcast_ports.clear();
      for (const auto& p : text::Split(*v, ',')) opts.broadcast_ports.push_back(static_cast<int>(text::ParseInt(p).value_or(0)));
    } else if (auto v = val("--interval-ms")) opts.broadcast_interval = std::chrono::milliseconds(text::ParseInt(*v).value_or(500));
    else if (a == "--no-answer") opts.listen_ports.clear();
    else if (auto v = val("--device")) {
      auto j = json::Parse(*v);
      if (!j || !j->is_object()) {
        std::fprintf(stderr, "bad --device: %s\n", v->c_str());
        return 2;
      }
      opts.devices.push_back(*j);
    } else if (auto v = val("--log")) logPath = *v;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  int logFd = -1;
  if (!logPath.empty()) logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  opts.log = [logFd](const std::string& line) {
    if (logFd < 0) return;
    std::string l = line + "\n";
    [[maybe_unused]] auto n = ::write(logFd, l.data(), l.size());
  };
  tuya::sim::DiscoverySimulator sim;
  if (Error e = sim.Start(opts)) {
    std::fprintf(stderr, "%s\n", e.text().c_str());
    return 1;
  }
  if (logFd >= 0) opts.log("ready");
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
