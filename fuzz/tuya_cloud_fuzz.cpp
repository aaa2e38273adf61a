// libFuzzer target for what the Tuya cloud side reads from outside: token and device-list
// replies, the queued request's reply turned into an event, and the signed payloads of 3.1
// devices. The first byte picks the reader and whether the rest is set into a reply skeleton
// (so the run reaches the members quickly); none may crash, and no decoding error may quote
// the reply.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "tuya/cloud.h"
#include "tuya/cloud_sync.h"
#include "tuya/crypto.h"
#include "tuya/session.h"

namespace {

// A marker that, once in a reply, must never come back in an error text.
const std::string kMarker = "SeCrEt";

std::string skeleton(uint8_t pick, const std::string& in) {
  switch (pick % 6) {
    case 0: return in;
    case 1: return R"({"result":{"access_token":")" + in + R"("},"success":true})";
    case 2: return R"({"result":{"devices":[)" + in + R"(],"has_more":true,"last_row_key":"k"},"success":true})";
    case 3: return R"({"result":{"devices":[{"id":"a","local_key":")" + kMarker + in + R"("}]},"success":)" + in + "}";
    case 4: return R"({"success":false,"msg":)" + in + "}";
    default: return "{" + in;
  }
}

bool holdsSecretMember(const kavro::json::OrderedJson& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "local_key" || it.key() == "access_token" || holdsSecretMember(it.value())) return true;
    }
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (holdsSecretMember(e)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavro::tuya;
  if (size == 0) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string body = skeleton(data[0] >> 2, in);
  switch (data[0] % 4) {
    case 0: {
      auto t = ParseTokenReply(body);
      if (!t.ok() && t.error().text().find(kMarker) != std::string::npos) __builtin_trap();
      break;
    }
    case 1: {
      auto p = ParseDevicePage(body);
      if (!p.ok() && p.error().text().find(kMarker) != std::string::npos) __builtin_trap();
      if (p.ok() && !p->Devices.is_array()) __builtin_trap();
      break;
    }
    case 2: {
      // No member that holds a key or a token survives, at any depth.
      if (holdsSecretMember(TuyaSyncEvent(body))) __builtin_trap();
      break;
    }
    default: {
      (void)Base64Decode(in);
      (void)openV31("0123456789abcdef", "3.1" + in);
      auto b = Base64Encode(in);
      auto back = Base64Decode(b);
      if (!back.ok() || *back != in) __builtin_trap();
      break;
    }
  }
  return 0;
}
