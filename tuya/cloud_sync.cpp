#include "tuya/cloud_sync.h"

#include <unistd.h>

#include <mutex>

#include "core/fs.h"
#include "core/loop.h"
#include "logger/logger.h"
#include "tuya/cache.h"
#include "tuya/cloud.h"

namespace kavro::tuya {
namespace {

constexpr std::string_view kDeviceListPath = "/v1.0/devices";

// Both files of one synchronisation are written together: two synchronisations never mix
// their temporary files or leave one's credentials beside the other's devices.
std::mutex& syncWriteMutex() {
  static std::mutex mu;
  return mu;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

Error writeFailed(std::string_view name, const Error& cause) {
  return Error::Wrap("failed to write " + std::string(name), cause);
}

// Writes both files through temporary files beside them, then moves them into place; the
// first failure is returned and the temporary files are removed.
Error writeSyncFiles(const std::string& dir, const std::string& tinytuya, const std::string& devices) {
  std::lock_guard<std::mutex> lock(syncWriteMutex());
  const std::string tinyPath = joinPath(dir, kTinyTuyaFile), devicesPath = joinPath(dir, kCloudDevicesFile);
  const std::string tinyTmp = tinyPath + ".tmp", devicesTmp = devicesPath + ".tmp";
  auto cleanup = [&] {
    fs::Remove(tinyTmp);
    fs::Remove(devicesTmp);
  };
  if (Error err = fs::WriteFile(tinyTmp, tinytuya, 0600)) {
    cleanup();
    return writeFailed(kTinyTuyaFile, err);
  }
  if (Error err = fs::WriteFile(devicesTmp, devices, 0600)) {
    cleanup();
    return writeFailed(kCloudDevicesFile, err);
  }
  // The first file's old content stays reachable (a second name) until the second file is in
  // place, so a failure leaves both files as they were.
  const std::string tinyOld = tinyPath + ".old";
  fs::Remove(tinyOld);
  const bool hadOld = ::link(tinyPath.c_str(), tinyOld.c_str()) == 0;
  if (Error err = fs::Rename(tinyTmp, tinyPath)) {
    cleanup();
    if (hadOld) fs::Remove(tinyOld);
    return writeFailed(kTinyTuyaFile, err);
  }
  if (Error err = fs::Rename(devicesTmp, devicesPath)) {
    if (hadOld) fs::Rename(tinyOld, tinyPath);
    else fs::Remove(tinyPath);
    cleanup();
    return writeFailed(kCloudDevicesFile, err);
  }
  if (hadOld) fs::Remove(tinyOld);
  return Error();
}

bool secretMember(const std::string& key) {
  return key == "local_key" || key == "localKey" || key == "access_token" || key == "refresh_token";
}

void redact(json::OrderedJson& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end();) {
      if (secretMember(it.key())) {
        it = v.erase(it);
      } else {
        redact(it.value());
        ++it;
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) redact(e);
  }
}

}  // namespace

void SyncCloudDevices(const std::string& accessID, const std::string& accessSecret, const std::string& region,
                      const std::string& projectID, const std::string& directory, SyncDone done) {
  (void)projectID;
  std::string dir = directory.empty() ? tuyaDataDir() : directory;
  if (Error err = fs::MkdirAll(dir, 0755)) {
    return loop::Post([done = std::move(done), err = Error::Wrap("failed to create data dir", err)] { done(err); });
  }

  auto client = std::make_shared<CloudClient>(
      newCloudClientHook()(regionBaseURL(DefaultCloudSettings().endpoints, region), accessID, accessSecret));
  client->DoRequest("GET", kTokenPath, [client, accessID, accessSecret, region, dir,
                                        done = std::move(done)](Result<std::string> body) mutable {
    if (!body) return done(Error::Wrap("token request failed", body.error()));
    auto token = ParseTokenReply(*body);
    if (!token) return done(Error::Wrap("failed to parse token response", token.error()));
    if (!token->Success) return done(Error::New("failed to authenticate with Tuya cloud: " + token->Msg));
    client->AccessToken = token->AccessToken;

    client->GetDevices([accessID, accessSecret, region, dir, done = std::move(done)](Result<json::Json> devices) {
      if (!devices) return done(devices.error());
      json::OrderedJson tiny = json::OrderedJson::object();
      tiny["apiDeviceID"] = "scan";
      tiny["apiKey"] = accessID;
      tiny["apiRegion"] = region;
      tiny["apiSecret"] = accessSecret;
      const json::EncodeOptions indented{.indent = "    "};
      // The files are written (and synced) on the pool; the outcome comes back to the loop.
      auto write = [dir, tinyText = json::Encode(tiny, indented), devicesText = json::Encode(*devices, indented),
                    count = devices->size(), done]() {
        Result<json::Json> out = json::Json::object();
        if (Error err = writeSyncFiles(dir, tinyText, devicesText)) {
          out = err;
        } else {
          (*out)["devices_synced"] = count;
          (*out)["storage_dir"] = dir;
        }
        loop::Post([done, out = std::move(out)] { done(out); });
      };
      if (!loop::Blocking(write)) write();
    });
  });
}

json::OrderedJson TuyaSyncEvent(const Result<std::string>& reply) {
  json::OrderedJson event = json::OrderedJson::object();
  event["event"] = std::string(kTuyaSyncCompletedEvent);
  if (!reply) {
    event["error"] = reply.error().text();
    return event;
  }
  auto data = json::ParseOrdered(*reply, kMaxCloudReplyBytes);
  if (!data) {
    event["data"] = nullptr;
    return event;
  }
  redact(*data);
  event["data"] = std::move(*data);
  return event;
}

void RunQueuedCloudRequest(const std::string& baseURL, const std::string& clientID, const std::string& secret,
                           EventDone done) {
  logger::Info("Starting Tuya cloud sync");
  NewCloudClient(baseURL, clientID, secret).DoRequest("GET", kDeviceListPath, [done = std::move(done)](Result<std::string> reply) {
    if (!reply) {
      logger::Error("Tuya sync failed", {{"error", reply.error()}});
    } else {
      logger::Info("Tuya sync completed");
    }
    done(TuyaSyncEvent(reply));
  });
}

}  // namespace kavro::tuya
