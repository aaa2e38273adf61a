// The cloud's device list, page by page.
#include <memory>

#include "logger/logger.h"
#include "tuya/cloud.h"

namespace kavro::tuya {
namespace {

constexpr std::string_view kDevicesPath = "/v1.0/iot-01/associated-users/devices";
constexpr std::string_view kPageSize = "50";
// 50 pages of 50: far beyond any home, and a bound on a cloud that always says "has_more".
constexpr int kMaxDevicePages = 50;

}  // namespace

namespace {

// One listing in progress: the client, the devices so far and the next page's paths.
struct Listing : std::enable_shared_from_this<Listing> {
  CloudClient client;
  CloudClient::DevicesDone done;
  json::Json all = json::Json::array();
  int page = 1;

  void fetch(const std::string& path, const std::string& signedPath) {
    client.DoRequest("GET", path, signedPath, {}, [self = shared_from_this()](Result<std::string> body) {
      self->take(std::move(body));
    });
  }

  void take(Result<std::string> body) {
    if (!body) return done(Error::Wrap("failed to fetch devices", body.error()));
    auto reply = ParseDevicePage(*body);
    if (!reply) return done(Error::Wrap("failed to parse devices response", reply.error()));
    if (!reply->Success) return done(Error::New("tuya API returned error: " + reply->Msg));
    for (auto& d : reply->Devices) all.push_back(std::move(d));
    if (!reply->HasMore || reply->LastRowKey.empty()) return done(std::move(all));
    if (page == kMaxDevicePages) {
      logger::Warn("Tuya cloud device list cut at the page limit", {{"pages", page}, {"devices", all.size()}});
      return done(std::move(all));
    }
    ++page;
    const std::string base = std::string(kDevicesPath) + "?last_row_key=";
    const std::string size = "&size=" + std::string(kPageSize);
    fetch(base + QueryEscape(reply->LastRowKey) + size, base + reply->LastRowKey + size);
  }
};

}  // namespace

void CloudClient::GetDevices(DevicesDone done) const {
  auto listing = std::make_shared<Listing>();
  listing->client = *this;
  listing->done = std::move(done);
  // The first page asks for the size alone; later ones add the row key the cloud handed out.
  // Keys go in alphabetical order, and the signature covers the row key unescaped: that is the
  // form in which the cloud checks it.
  std::string path = std::string(kDevicesPath) + "?size=" + std::string(kPageSize);
  listing->fetch(path, path);
}

}  // namespace kavro::tuya
