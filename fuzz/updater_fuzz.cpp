// libFuzzer target for what the update manager reads from outside: the status file in the
// shared temporary directory (which must read back what the manager writes), update offers
// from the panel, and version texts (whose order must be antisymmetric). The first byte picks how
// the rest is used; status files and offers are also tried inside a well-formed skeleton.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.h"
#include "updater/offer.h"
#include "updater/status.h"
#include "updater/version.h"

using namespace kavro;
using namespace kavro::updater;

namespace {

void statusRoundTrip(std::string_view in) {
  auto st = ParseStatus(in);
  if (!st) return;
  auto again = ParseStatus(st->Encode());
  if (!again || again->Phase != st->Phase || again->TargetVersion != st->TargetVersion ||
      again->Message != st->Message || again->ReportedAt != st->ReportedAt || again->PackagePath != st->PackagePath ||
      again->LogPath != st->LogPath)
    std::abort();
}

void offer(std::string_view in) {
  auto j = json::Parse(in);
  if (!j) return;
  auto o = parseOffer(*j);
  if (o && (o->Version.empty() || o->URL.empty() || o->MinIdle <= Duration::zero())) std::abort();
}

void versions(std::string_view in) {
  size_t cut = in.find('\0');
  std::string_view a = in.substr(0, cut), b = cut == std::string_view::npos ? "" : in.substr(cut + 1);
  int ab = compareVersions(a, b), ba = compareVersions(b, a);
  if (ab != -ba || ab < -1 || ab > 1) std::abort();
  if (compareVersions(a, a) != 0) std::abort();
  // A third version after a second NUL: the order is transitive.
  size_t cut2 = b.find('\0');
  if (cut2 == std::string_view::npos) return;
  std::string_view c = b.substr(cut2 + 1);
  b = b.substr(0, cut2);
  int x = compareVersions(a, b), y = compareVersions(b, c), z = compareVersions(a, c);
  if (x <= 0 && y <= 0 && z > 0) std::abort();
  if (x == 0 && y == 0 && z != 0) std::abort();
  if (x < 0 && y <= 0 && z >= 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (mode) {
    case 0:
      statusRoundTrip(in);
      statusRoundTrip("{\"phase\":\"error\",\"message\":\"" + std::string(in) + "\"}");
      break;
    case 1:
      offer(in);
      offer("{\"type\":\"kavro_agent.update.offer\",\"version\":\"2.0\",\"url\":\"http://x\",\"min_idle_seconds\":" +
            std::string(in) + "}");
      break;
    default:
      versions(in);
      break;
  }
  return 0;
}
