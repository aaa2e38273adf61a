#include "identity/token.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"

namespace kavro::identity {

namespace {

// The state file holds one short key; anything larger is not ours.
constexpr size_t kMaxStateBytes = 64 * 1024;

Error systemRandom(unsigned char* buf, size_t n) {
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) {
    return Error::New("random source failed: " + std::to_string(ERR_get_error()));
  }
  return Error();
}

Result<std::string> load(const std::string& path) {
  auto content = fs::ReadFile(path, kMaxStateBytes);
  if (!content) {
    if (fs::IsNotExist(content.error())) return std::string();
    return content.error();
  }
  auto parsed = json::Parse(*content, kMaxStateBytes);
  if (!parsed) return Error::Wrap("parse agent state", parsed.error());
  if (!parsed->is_object()) {
    return Error::Wrap("parse agent state", Error::New("state is not a json object"));
  }
  const json::Json* tok = json::Get(*parsed, "token");
  if (!tok || tok->is_null()) return std::string();
  if (!tok->is_string()) return Error::Wrap("parse agent state", Error::New("token is not a string"));
  return std::string(text::TrimSpace(tok->get<std::string>()));
}

}  // namespace

Result<std::string> GetOrCreateToken() { return GetOrCreateToken(TokenStore{}); }

Result<std::string> GetOrCreateToken(const TokenStore& store) {
  auto loaded = load(store.path);
  if (!loaded) return loaded.error();
  if (!loaded->empty()) return loaded;

  unsigned char raw[16];
  Error rerr = store.random ? store.random(raw, sizeof raw) : systemRandom(raw, sizeof raw);
  if (rerr) return Error::Wrap("generate token", rerr);
  std::string token = "agent-" + text::HexEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));

  if (Error e = fs::MkdirAll(fs::Dir(store.path), 0755)) return Error::Wrap("create state dir", e);
  json::OrderedJson state = json::OrderedJson::object();
  state["token"] = token;
  std::string bytes = json::Encode(state);
  std::string tmp = store.path + ".tmp";
  if (Error e = fs::WriteFile(tmp, bytes, 0600)) return Error::Wrap("write temp state", e);
  if (Error e = fs::Rename(tmp, store.path)) return Error::Wrap("persist state", e);
  return token;
}

}  // namespace kavro::identity
