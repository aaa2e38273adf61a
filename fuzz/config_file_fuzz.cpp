// libFuzzer target for the files the agent reads at start: the configuration file (YAML, every
// key read through each conversion the store offers) and the token state file (a token read
// back must be the one the next start reads, and a token made for an empty file must have the
// agent's form). The first byte picks the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "config/config.h"
#include "identity/token.h"

using namespace kavro;

namespace {

void configFile(const std::string& in) {
  config::Store store;
  store.getenv = [](const std::string&) { return std::nullopt; };
  store.SetDefault("api.addr", {std::string(":8743"), std::nullopt});
  if (store.LoadYAML(in)) return;
  for (const char* key : {"debug", "socket.url", "socket.client_id", "api.addr", "failover.enabled",
                          "failover.check_interval", "failover.ping_targets", "safety_reboot.cooldown",
                          "netinfo.public_ip_url", "a.b.c.d"}) {
    (void)store.GetString(key);
    (void)store.GetBool(key);
    (void)store.GetInt(key);
    (void)store.GetStringList(key);
    (void)store.IsSet(key);
  }
  (void)config::ParseBool(in);
  (void)config::ParseIntAnyBase(in);
  (void)config::SplitList(in);
}

bool agentToken(const std::string& t) {
  if (t.size() != 6 + 32 || t.compare(0, 6, "agent-") != 0) return false;
  return t.find_first_not_of("0123456789abcdef", 6) == std::string::npos;
}

std::string& stateDir() {
  static std::string dir;
  return dir;
}

void removeStateDir() {
  const std::string& dir = stateDir();
  for (const char* name : {"/state.json", "/state.json.tmp"}) ::unlink((dir + name).c_str());
  ::rmdir(dir.c_str());
}

void stateFile(const std::string& in) {
  const std::string& dir = stateDir();
  if (dir.empty()) {
    char tmpl[] = "/tmp/kavro-state-fuzz.XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    stateDir() = tmpl;
    std::atexit(removeStateDir);
  }
  identity::TokenStore store;
  store.path = dir + "/state.json";
  {
    std::ofstream f(store.path, std::ios::binary | std::ios::trunc);
    f.write(in.data(), static_cast<std::streamsize>(in.size()));
  }
  auto first = identity::GetOrCreateToken(store);
  if (!first) return;  // refused: the file stays as it was
  auto second = identity::GetOrCreateToken(store);
  if (!second || *second != *first) std::abort();
  if (in.find("token") == std::string::npos && !agentToken(*first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    configFile(in);
  } else {
    stateFile(in);
  }
  return 0;
}
