// The cloud routes of the Tuya module: credential validation, the synchronisation into the data
// directory, and the queued cloud request.
#include "core/loop.h"
#include "core/text.h"
#include "logger/logger.h"
#include "tuya/cloud.h"
#include "tuya/cloud_sync.h"
#include "tuya/endpoints.h"

namespace kavro::tuya {

using api::BodyString;
using api::DecodeBody;
using api::sendError;
using api::sendJSON;
using api::sendMethodNotAllowed;
using api::sendPlainError;

namespace {

// The queued request's outcome may wait this long for the link.
constexpr auto kQueuedSyncDeadline = std::chrono::seconds(120);
// What a client that found the sync queue full is told to wait before asking again.
constexpr int kSyncRetryAfterSeconds = 30;

json::OrderedJson dataReply(json::OrderedJson record) {
  json::OrderedJson body = json::OrderedJson::object();
  body["data"] = std::move(record);
  return body;
}

// The credentials of the two cloud routes and their own text member ("api_device_id" of the
// validation, accepted and not used; "project_id" of the synchronisation). False when the body
// does not decode or one of "access_id", "access_secret", "region" is missing or empty.
struct CloudCredentials {
  std::string access_id, access_secret, region, extra;
};

bool decodeCredentials(const Request& r, std::string_view extraMember, CloudCredentials* out) {
  auto body = DecodeBody(r);
  if (!body) return false;
  auto id = BodyString(*body, "access_id");
  auto secret = BodyString(*body, "access_secret");
  auto region = BodyString(*body, "region");
  auto extra = BodyString(*body, extraMember);
  if (!id || !secret || !region || !extra) return false;
  if (id->empty() || secret->empty() || region->empty()) return false;
  *out = CloudCredentials{std::move(*id), std::move(*secret), std::move(*region), std::move(*extra)};
  return true;
}

constexpr const char* kCredentialsRequired = "required: access_id, access_secret, region";

}  // namespace

std::string tuyaBaseURL(std::string_view region) {
  return regionBaseURL(DefaultCloudSettings().endpoints, text::ToLower(text::TrimSpace(region)));
}

void TuyaEndpoints::handleTuyaCloudValidate(Request& r, ResponseWriter& w) {
  if (r.method != "POST") return sendMethodNotAllowed(w);
  CloudCredentials creds;
  if (!decodeCredentials(r, "api_device_id", &creds)) {
    return sendError(w, 400, "invalid_request", kCredentialsRequired);
  }
  auto fail = [&w](const std::string& message) { sendError(w, 502, "tuya_cloud_validate_failed", message); };

  CloudClient client = NewCloudClient(tuyaBaseURL(creds.region), creds.access_id, creds.access_secret);
  auto body = client.DoRequest("GET", kTokenPath);
  if (!body) return fail(body.error().text());
  auto token = ParseTokenReply(*body);
  if (!token || !token->Success || token->AccessToken.empty()) {
    return fail(token && !token->Msg.empty() ? token->Msg : "failed to authenticate with Tuya cloud");
  }
  client.AccessToken = token->AccessToken;
  auto devices = client.GetDevices();
  if (!devices) return fail(devices.error().text());

  json::OrderedJson data = json::OrderedJson::object();
  data["devices_count"] = devices->size();
  data["message"] = "Credenciais validas.";
  data["valid"] = true;
  sendJSON(w, 200, dataReply(std::move(data)));
}

void TuyaEndpoints::handleTuyaCloudSync(Request& r, ResponseWriter& w) {
  if (r.method != "POST") return sendMethodNotAllowed(w);
  CloudCredentials creds;
  if (!decodeCredentials(r, "project_id", &creds)) return sendError(w, 400, "invalid_request", kCredentialsRequired);
  auto result = SyncCloudDevices(creds.access_id, creds.access_secret, creds.region, creds.extra);
  if (!result) return sendError(w, 502, "tuya_cloud_sync_failed", result.error().text());
  sendJSON(w, 200, dataReply(json::ToOrdered(*result)));
}

void TuyaEndpoints::handleTuyaSync(Request& r, ResponseWriter& w) {
  if (r.method != "POST") return sendMethodNotAllowed(w);
  auto body = DecodeBody(r);
  if (!body) return sendPlainError(w, 400, "Invalid request body");
  auto base = BodyString(*body, "base_url");
  auto id = BodyString(*body, "client_id");
  auto secret = BodyString(*body, "secret");
  if (!base || !id || !secret) return sendPlainError(w, 400, "Invalid request body");
  if (base->empty() || id->empty() || secret->empty()) {
    return sendPlainError(w, 400, "Missing base_url, client_id, or secret");
  }
  auto admitted = loop::LongJob([self = shared_from_this(), base = std::move(*base), id = std::move(*id),
                                 secret = std::move(*secret)] { self->runQueuedSync(base, id, secret); });
  if (admitted == loop::Admission::Full) {
    // Long work waits in a bounded queue: the client comes back later.
    w.SetHeader("Retry-After", std::to_string(kSyncRetryAfterSeconds));
    return sendError(w, 503, "tuya_sync_busy", "Too many Tuya syncs waiting, try again later");
  }
  if (admitted == loop::Admission::NoThread) {
    logger::Error("Failed to start Tuya sync", {{"error", "no thread available"}});
    return sendError(w, 500, "tuya_sync_start_failed", "Failed to start Tuya sync");
  }
  json::OrderedJson reply = json::OrderedJson::object();
  reply["message"] = "Tuya sync started";
  reply["status"] = "queued";
  sendJSON(w, 202, reply);
}

void TuyaEndpoints::runQueuedSync(const std::string& baseURL, const std::string& clientID,
                                  const std::string& secret) {
  auto [ctx, cancel] = WithTimeout(Background(), kQueuedSyncDeadline);
  json::OrderedJson event = RunQueuedCloudRequest(baseURL, clientID, secret);
  if (socket_) {
    if (Error err = socket_->SendMessage(ctx, event)) {
      logger::Error("Failed to send tuya sync results to socket", {{"error", err}});
    }
  }
  cancel();
}

}  // namespace kavro::tuya
