// libFuzzer target for the proxy launcher's event stream reader: the input after its first byte
// is the stream, fed in chunks whose size the first byte picks, through the reader the launcher
// uses ("data: " lines of JSON objects whose "data" is a session snapshot, a 64 KiB line
// bound), in both output modes. How the stream is cut never changes what is printed or how the
// run ends; exit statuses are the launcher's own; and the same stream read again through the
// same state prints nothing new.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "cmd/kproxy_state.h"

using namespace kavro;

namespace {

struct Run {
  std::string printed;
  cmd::KproxyStreamReader::Outcome end;
};

Run feed(std::string_view in, size_t chunk, cmd::KproxyCLIState& state) {
  cmd::KproxyStreamReader reader;
  std::ostringstream out;
  Run r;
  for (size_t at = 0; at < in.size(); at += chunk) {
    r.end = reader.Feed(in.substr(at, chunk), state, out);
    if (r.end.over || r.end.too_long) break;
  }
  r.printed = out.str();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (bool json_mode : {false, true}) {
    cmd::KproxyCLIState whole_state(json_mode), cut_state(json_mode);
    Run whole = feed(in, in.size() + 1, whole_state);
    Run cut = feed(in, chunk, cut_state);
    if (cut.printed != whole.printed) std::abort();
    if (cut.end.over != whole.end.over || cut.end.status != whole.end.status) std::abort();
    if (whole.end.over && whole.end.status != 0 && whole.end.status != 1) std::abort();
    if (!whole.end.over && !whole.end.too_long && !feed(in, chunk, whole_state).printed.empty()) std::abort();
  }
  return 0;
}
