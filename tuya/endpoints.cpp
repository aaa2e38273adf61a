#include "tuya/endpoints.h"

#include "core/loop.h"
#include "core/text.h"
#include "logger/logger.h"
#include "tuya/arp.h"
#include "tuya/cache.h"
#include "tuya/scan.h"
#include "api/later_reply.h"

namespace kavro::tuya {

using api::BodyString;
using api::DecodeBody;
using api::sendError;
using api::sendJSON;
using api::sendMethodNotAllowed;
using api::sendPlainError;

namespace {

json::OrderedJson dataReply(json::OrderedJson record) {
  json::OrderedJson body = json::OrderedJson::object();
  body["data"] = std::move(record);
  return body;
}

// The device cache as the device list endpoint returns it: the record's own member order.
json::OrderedJson cacheRecord(int64_t updated_at, int ttl_sec, const json::Json& devices) {
  json::OrderedJson j = json::OrderedJson::object();
  j["updated_at"] = updated_at;
  j["ttl_sec"] = ttl_sec;
  j["devices"] = json::ToOrdered(devices.is_object() ? devices : json::Json::object());
  return j;
}

// The members every device request names.
struct DeviceRequest {
  std::string mac, device_id, local_key, version;
};

// Decodes the device members; false when the body does not decode or one required member is
// missing or empty.
bool decodeDeviceRequest(const json::Json& body, DeviceRequest* out) {
  auto mac = BodyString(body, "mac");
  auto id = BodyString(body, "device_id");
  auto key = BodyString(body, "local_key");
  auto version = BodyString(body, "version");
  if (!mac || !id || !key || !version) return false;
  if (mac->empty() || id->empty() || key->empty()) return false;
  out->mac = std::move(*mac);
  out->device_id = std::move(*id);
  out->local_key = std::move(*key);
  out->version = version->empty() ? "3.3" : std::move(*version);
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component unescaping: "+" is a blank, "%XY" a byte; false on a broken escape.
bool unescapeQuery(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

}  // namespace

std::string QueryValue(std::string_view query, std::string_view key) {
  for (const auto& pair : text::Split(query, '&')) {
    // Pairs with a semicolon or a broken escape are skipped, as a strict query parser does.
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    size_t eq = pair.find('=');
    std::string k, v;
    if (!unescapeQuery(std::string_view(pair).substr(0, eq), &k)) continue;
    if (eq != std::string::npos && !unescapeQuery(std::string_view(pair).substr(eq + 1), &v)) continue;
    if (k == key) return v;
  }
  return "";
}

std::shared_ptr<TuyaEndpoints> NewTuyaModule(std::shared_ptr<socket::Sender> socket, TuyaOptions opts) {
  auto m = std::make_shared<TuyaEndpoints>(TuyaScanManager::New(socket, std::move(opts.jobs)), socket);
  if (opts.list_discover) m->discover = std::move(opts.list_discover);
  if (opts.list_refresh_window > Duration::zero()) m->list_refresh_window = opts.list_refresh_window;
  if (opts.session_hooks) m->session_hooks = std::move(opts.session_hooks);
  return m;
}

std::vector<api::Route> TuyaEndpoints::Routes() {
  auto self = shared_from_this();
  const api::RouteMode loop{.on_loop = true}, pool{};
  return {
      {"/tuya/health", [self](Request& r, ResponseWriter& w) { self->handleTuyaHealth(r, w); }, loop},
      {"/tuya/scan", [self](Request& r, ResponseWriter& w) { self->handleTuyaScan(r, w); }, loop},
      {"/tuya/scan/status", [self](Request& r, ResponseWriter& w) { self->handleTuyaScanStatus(r, w); }, loop},
      {"/tuya/devices", [self](Request& r, ResponseWriter& w) { self->handleTuyaDevices(r, w); }, pool},
      {"/tuya/refresh", [self](Request& r, ResponseWriter& w) { self->handleTuyaRefresh(r, w); }, pool},
      {"/tuya/status", [self](Request& r, ResponseWriter& w) { self->handleTuyaStatus(r, w); }, pool},
      {"/tuya/command", [self](Request& r, ResponseWriter& w) { self->handleTuyaCommand(r, w); }, pool},
      {"/tuya/cloud/sync", [self](Request& r, ResponseWriter& w) { self->handleTuyaCloudSync(r, w); }, loop},
      {"/tuya/cloud/validate", [self](Request& r, ResponseWriter& w) { self->handleTuyaCloudValidate(r, w); }, loop},
      {"/tuya/sync", [self](Request& r, ResponseWriter& w) { self->handleTuyaSync(r, w); }, loop},
  };
}

std::optional<std::string> TuyaEndpoints::Busy() const {
  if (manager_->Running()) return "tuya scan running";
  return std::nullopt;
}

void TuyaEndpoints::handleTuyaHealth(Request& r, ResponseWriter& w) {
  if (r.method != "GET") return sendMethodNotAllowed(w);
  json::OrderedJson data = json::OrderedJson::object();
  data["available"] = true;
  sendJSON(w, 200, dataReply(std::move(data)));
}

void TuyaEndpoints::handleTuyaScan(Request& r, ResponseWriter& w) {
  if (r.method == "POST") {
    auto [status, err] = manager_->Start();
    if (err.Is(TuyaScanManager::ErrScanRunning())) return sendJSON(w, 409, dataReply(status.ToJSON()));
    if (err) {
      logger::Error("Failed to start Tuya scan", {{"error", err}});
      return sendError(w, 500, "tuya_scan_start_failed", "Failed to start Tuya scan");
    }
    json::OrderedJson data = json::OrderedJson::object();
    data["scan_id"] = status.ScanID;
    data["status"] = "running";
    return sendJSON(w, 202, dataReply(std::move(data)));
  }
  if (r.method == "DELETE") {
    TuyaScanStatus status = manager_->Cancel();
    json::OrderedJson data = json::OrderedJson::object();
    data["message"] = "Cancellation requested. Scan will stop soon.";
    data["scan_id"] = status.ScanID;
    return sendJSON(w, 200, dataReply(std::move(data)));
  }
  sendMethodNotAllowed(w);
}

void TuyaEndpoints::handleTuyaScanStatus(Request& r, ResponseWriter& w) {
  if (r.method != "GET") return sendMethodNotAllowed(w);
  sendJSON(w, 200, dataReply(manager_->Status().ToJSON()));
}

void TuyaEndpoints::handleTuyaDevices(Request& r, ResponseWriter& w) {
  if (r.method != "GET") return sendMethodNotAllowed(w);
  auto cache = LoadDeviceCache();
  if (!cache) return sendError(w, 500, "tuya_cache_read_failed", cache.error().text());
  if (QueryValue(r.query, "refresh") == "1") {
    // The window runs on the loop and the cache is saved on the pool; this thread is free
    // again at once, and the reply goes out when the run is over.
    auto stream = w.Detach();
    if (!stream) return sendPlainError(w, 500, "Streaming unsupported");
    auto reply = std::make_shared<api::LaterReply>(stream);
    return discover(list_refresh_window, [reply](Result<CacheSnapshot> saved) {
      if (!saved) return reply->Fail(502, "tuya_scan_failed", saved.error().text());
      reply->JSON(200, dataReply(cacheRecord(saved->updated_at, saved->ttl_sec, saved->devices)));
    });
  }
  sendJSON(w, 200, dataReply(cacheRecord(cache->UpdatedAt, cache->TTLSec, cache->Devices)));
}

void TuyaEndpoints::handleTuyaRefresh(Request& r, ResponseWriter& w) {
  if (r.method != "POST") return sendMethodNotAllowed(w);
  auto invalid = [&w] { sendError(w, 400, "invalid_request", "body must contain non-empty macs[]"); };
  auto body = DecodeBody(r);
  if (!body) return invalid();
  std::vector<std::string> macs;
  if (const json::Json* list = json::Get(*body, "macs"); list && !list->is_null()) {
    if (!list->is_array()) return invalid();
    for (const auto& m : *list) {
      if (m.is_null()) {
        macs.emplace_back();
        continue;
      }
      if (!m.is_string()) return invalid();
      macs.push_back(m.get<std::string>());
    }
  }
  if (macs.empty()) return invalid();

  auto stream = w.Detach();
  if (!stream) return sendPlainError(w, 500, "Streaming unsupported");
  auto reply = std::make_shared<api::LaterReply>(stream);
  ReadARPTable(reply->Context(), [reply, macs = std::move(macs)](ARPTable arp) mutable {
    auto finish = [reply, macs = std::move(macs), arp = std::move(arp)] {
      auto saved = RefreshCachedDevices(macs, arp);
      if (!saved) return reply->Fail(502, "tuya_refresh_failed", saved.error().text());
      json::Json devices = json::Json::object();
      for (const auto& raw : macs) {
        std::string mac = NormalizeMAC(raw);
        auto it = saved->devices.find(mac);
        devices[mac] = it == saved->devices.end() ? json::Json(nullptr) : *it;
      }
      json::OrderedJson data = json::OrderedJson::object();
      data["devices"] = json::ToOrdered(devices);
      data["updated_at"] = saved->updated_at;
      reply->JSON(200, dataReply(std::move(data)));
    };
    // The cache is rewritten on the pool, never on the loop.
    if (!loop::OnLoop()) return finish();
    if (!loop::Blocking(finish)) reply->Fail(502, "tuya_refresh_failed", "refresh tuya device cache: no thread available");
  });
}

void TuyaEndpoints::handleTuyaStatus(Request& r, ResponseWriter& w) {
  if (r.method != "POST") return sendMethodNotAllowed(w);
  auto body = DecodeBody(r);
  DeviceRequest req;
  if (!body || !decodeDeviceRequest(*body, &req))
    return sendError(w, 400, "invalid_request", "required: mac, device_id, local_key");
  auto stream = w.Detach();
  if (!stream) return sendPlainError(w, 500, "Streaming unsupported");
  auto reply = std::make_shared<api::LaterReply>(stream);
  QueryStatus(reply->Context(), req.mac, req.device_id, req.local_key, req.version,
              [reply](Result<json::Json> got) {
                if (!got) return reply->Fail(502, "tuya_status_failed", got.error().text());
                reply->JSON(200, dataReply(json::ToOrdered(*got)));
              },
              session_hooks());
}

void TuyaEndpoints::handleTuyaCommand(Request& r, ResponseWriter& w) {
  if (r.method != "POST") return sendMethodNotAllowed(w);
  auto invalid = [&w] { sendError(w, 400, "invalid_request", "required: mac, device_id, local_key, dps(object)"); };
  auto body = DecodeBody(r);
  DeviceRequest req;
  if (!body || !decodeDeviceRequest(*body, &req)) return invalid();
  const json::Json* dps = json::Get(*body, "dps");
  if (!dps || !dps->is_object() || dps->empty()) return invalid();
  auto stream = w.Detach();
  if (!stream) return sendPlainError(w, 500, "Streaming unsupported");
  auto reply = std::make_shared<api::LaterReply>(stream);
  SetDPS(reply->Context(), req.mac, req.device_id, req.local_key, req.version, *dps,
         [reply](Result<json::Json> got) {
           if (!got) return reply->Fail(502, "tuya_command_failed", got.error().text());
           reply->JSON(200, dataReply(json::ToOrdered(*got)));
         },
         session_hooks());
}

}  // namespace kavro::tuya
