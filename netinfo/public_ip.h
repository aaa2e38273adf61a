// The router's public address, as two address-echo web services see it. Only a 2xx status and
// a short body holding the address (plain text, or a JSON object naming it) are relied on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kavro::netinfo {

// The panel maker's own echo service (plain HTTP, root path), then a public one over HTTPS.
inline constexpr std::string_view kDefaultPublicEchoURL = "http://ip.teluvant.example/";
inline constexpr std::string_view kDefaultFallbackEchoURL = "https://ifconfig.me/ip";

struct PublicIPConfig {
  // Tried in order until one gives a public address.
  std::vector<std::string> Endpoints{std::string(kDefaultPublicEchoURL), std::string(kDefaultFallbackEchoURL)};
  // Whole request, body included, per endpoint.
  Duration Timeout = std::chrono::seconds(4);
  // An address fits in far less; more is not what we asked for.
  size_t MaxBodyBytes = 64;
  // Certificate authorities to trust for HTTPS endpoints instead of the system's; empty for
  // the system's. Certificates and host names are always verified.
  std::string CAFile;
};
// The settings DiscoverPublicIP(ctx) uses. Replace before concurrent use.
PublicIPConfig& DefaultPublicIPConfig();

// done runs once on the loop with the address, or "public ip lookup failed" when no endpoint
// gives a public address. Never blocks; may be called from any thread.
using PublicIPDone = std::function<void(Result<std::string> address)>;
void DiscoverPublicIP(const Ctx& ctx, PublicIPDone done);
void DiscoverPublicIP(const Ctx& ctx, const PublicIPConfig& cfg, PublicIPDone done);

// The public address in an echo reply: from the JSON object's "ip", "ip_addr", "ipAddress" or
// "address" when the content type is JSON, else (or when none qualifies) the whole trimmed
// body. Canonical text form; empty when the reply holds no public address.
std::string ExtractPublicIP(std::string_view content_type, std::string_view body);
// The canonical text of s when it is a public address, else empty.
std::string PublicAddressText(std::string_view s);

}  // namespace kavro::netinfo
