// libFuzzer target for the proxy launcher's event stream: the input is read as the lines the
// agent's stream sends ("data: " and a JSON object whose "data" is a session snapshot), each
// snapshot rendered in both output modes. A snapshot rendered again prints nothing, a verdict
// once over stays over with the same status, and exit statuses are the launcher's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "cmd/kproxy_state.h"
#include "core/json.h"
#include "core/text.h"

using namespace kavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool json_mode : {false, true}) {
    cmd::KproxyCLIState state(json_mode);
    std::ostringstream out;
    for (const auto& raw : text::Split(in, '\n')) {
      std::string_view line = raw;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!text::HasPrefix(line, "data: ")) continue;
      auto decoded = json::Parse(line.substr(6));
      if (!decoded || !decoded->is_object()) continue;
      const json::Json* d = json::Get(*decoded, "data");
      if (!d || !d->is_object()) continue;
      auto v = state.Render(*d, out);
      if (v.over && v.status != 0 && v.status != 1) std::abort();
      // The same snapshot again is not news.
      std::ostringstream again;
      auto v2 = state.Render(*d, again);
      if (!again.str().empty()) std::abort();
      if (v.over && (!v2.over || v2.status != v.status)) std::abort();
      if (v.over) break;
    }
  }
  return 0;
}
