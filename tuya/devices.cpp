// The cloud's device list, page by page.
#include "logger/logger.h"
#include "tuya/cloud.h"

namespace kavro::tuya {
namespace {

constexpr std::string_view kDevicesPath = "/v1.0/iot-01/associated-users/devices";
constexpr std::string_view kPageSize = "50";
// 50 pages of 50: far beyond any home, and a bound on a cloud that always says "has_more".
constexpr int kMaxDevicePages = 50;

}  // namespace

Result<json::Json> CloudClient::GetDevices() const {
  json::Json all = json::Json::array();
  // The first page asks for the size alone; later ones add the row key the cloud handed out.
  // Keys go in alphabetical order, and the signature covers the row key unescaped: that is the
  // form in which the cloud checks it.
  std::string path = std::string(kDevicesPath) + "?size=" + std::string(kPageSize);
  std::string signedPath = path;
  for (int page = 1;; page++) {
    auto body = DoRequest("GET", path, signedPath, {});
    if (!body) return Error::Wrap("failed to fetch devices", body.error());
    auto reply = ParseDevicePage(*body);
    if (!reply) return Error::Wrap("failed to parse devices response", reply.error());
    if (!reply->Success) return Error::New("tuya API returned error: " + reply->Msg);
    for (auto& d : reply->Devices) all.push_back(std::move(d));
    if (!reply->HasMore || reply->LastRowKey.empty()) break;
    if (page == kMaxDevicePages) {
      logger::Warn("Tuya cloud device list cut at the page limit", {{"pages", page}, {"devices", all.size()}});
      break;
    }
    const std::string base = std::string(kDevicesPath) + "?last_row_key=";
    const std::string size = "&size=" + std::string(kPageSize);
    path = base + QueryEscape(reply->LastRowKey) + size;
    signedPath = base + reply->LastRowKey + size;
  }
  return all;
}

}  // namespace kavro::tuya
