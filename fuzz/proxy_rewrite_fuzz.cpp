// libFuzzer target for the LAN proxy's link replacement in bodies from a device: the first
// byte picks the device (with a port or without) and the base, the rest is the body. The
// result must equal that of a plain reading that tries every position in turn: the fast
// search that skips from candidate to candidate may not miss or invent a replacement.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/rewrite.h"

using namespace kavro::proxy;

namespace {

// The boundary rule written out again on purpose: the reference shares nothing with the code
// it checks.
bool continuesHost(std::string_view t, size_t pos) {
  if (pos >= t.size()) return false;
  unsigned char c = static_cast<unsigned char>(t[pos]);
  if (std::isalnum(c) || c == '.' || c == '-') return true;
  return c == ':' && pos + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[pos + 1]));
}

// Every position, left to right: the marker, else a link to the device with the port first.
std::string reference(std::string_view in, const Target& target, const std::string& base) {
  std::vector<std::string> hosts;
  if (target.host.find(':') != std::string::npos) hosts.push_back(target.host);
  hosts.push_back(target.Hostname());
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    std::string_view rest = in.substr(i);
    size_t len = 0;
    if (rest.substr(0, kReplacementMarker.size()) == kReplacementMarker) {
      len = kReplacementMarker.size();
    } else {
      for (std::string_view scheme : {"http://", "https://"}) {
        if (rest.substr(0, scheme.size()) != scheme) continue;
        for (const auto& h : hosts) {
          if (rest.substr(scheme.size(), h.size()) == h && !continuesHost(in, i + scheme.size() + h.size())) {
            len = scheme.size() + h.size();
            break;
          }
        }
        break;
      }
    }
    if (len > 0) {
      out += base;
      i += len;
    } else {
      out += in[i++];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const Target plain = *ParseTarget("192.168.1.2");
  static const Target ported = *ParseTarget("https://192.168.1.2:8443");
  static const std::string bases[] = {"http://10.0.0.1:41000", "http://192.168.1.2.nip.io", "https://192.168.1.2",
                                      "http://h"};
  const Target& target = (data[0] & 1) ? ported : plain;
  const std::string& base = bases[(data[0] >> 1) % 4];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string got = ReplaceURLs(body, target, base, 41000);
  if (got != reference(body, target, base)) std::abort();
  return 0;
}
