// The cloud routes of the Tuya module: credential validation, the synchronisation into the data
// directory, and the queued cloud request.
#include "core/loop.h"
#include "core/text.h"
#include "logger/logger.h"
#include "tuya/cloud.h"
#include "tuya/cloud_sync.h"
#include "tuya/endpoints.h"
#include "api/later_reply.h"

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
// Queued cloud requests under way at once; each holds a reply of up to a MiB.
constexpr size_t kMaxQueuedSyncs = loop::kLongThreads + loop::kLongQueue;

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
  auto stream = w.Detach();
  if (!stream) return sendPlainError(w, 500, "Streaming unsupported");
  auto reply = std::make_shared<api::LaterReply>(stream);
  auto fail = [reply](const std::string& message) { reply->Fail(502, "tuya_cloud_validate_failed", message); };

  auto client = std::make_shared<CloudClient>(
      NewCloudClient(tuyaBaseURL(creds.region), creds.access_id, creds.access_secret));
  client->DoRequest("GET", kTokenPath, [client, reply, fail](Result<std::string> body) {
    if (!body) return fail(body.error().text());
    auto token = ParseTokenReply(*body);
    if (!token || !token->Success || token->AccessToken.empty()) {
      return fail(token && !token->Msg.empty() ? token->Msg : "failed to authenticate with Tuya cloud");
    }
    client->AccessToken = token->AccessToken;
    client->GetDevices([reply, fail](Result<json::Json> devices) {
      if (!devices) return fail(devices.error().text());
      json::OrderedJson data = json::OrderedJson::object();
      data["devices_count"] = devices->size();
      data["message"] = "Credenciais validas.";
      data["valid"] = true;
      reply->JSON(200, dataReply(std::move(data)));
    });
  });
}

void TuyaEndpoints::handleTuyaCloudSync(Request& r, ResponseWriter& w) {
  if (r.method != "POST") return sendMethodNotAllowed(w);
  CloudCredentials creds;
  if (!decodeCredentials(r, "project_id", &creds)) return sendError(w, 400, "invalid_request", kCredentialsRequired);
  auto stream = w.Detach();
  if (!stream) return sendPlainError(w, 500, "Streaming unsupported");
  auto reply = std::make_shared<api::LaterReply>(stream);
  SyncCloudDevices(creds.access_id, creds.access_secret, creds.region, creds.extra, "",
                   [reply](Result<json::Json> result) {
                     if (!result) return reply->Fail(502, "tuya_cloud_sync_failed", result.error().text());
                     reply->JSON(200, dataReply(json::ToOrdered(*result)));
                   });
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
  if (queuedSyncs_ >= kMaxQueuedSyncs) {
    // Queued requests are bounded: the client comes back later.
    w.SetHeader("Retry-After", std::to_string(kSyncRetryAfterSeconds));
    return sendError(w, 503, "tuya_sync_busy", "Too many Tuya syncs waiting, try again later");
  }
  runQueuedSync(*base, *id, *secret);
  json::OrderedJson reply = json::OrderedJson::object();
  reply["message"] = "Tuya sync started";
  reply["status"] = "queued";
  sendJSON(w, 202, reply);
}

void TuyaEndpoints::runQueuedSync(const std::string& baseURL, const std::string& clientID,
                                  const std::string& secret) {
  ++queuedSyncs_;
  RunQueuedCloudRequest(baseURL, clientID, secret, [self = shared_from_this()](json::OrderedJson event) {
    --self->queuedSyncs_;
    if (!self->socket_) return;
    // On the loop the send is queued at once, never waited for.
    auto [ctx, cancel] = WithTimeout(Background(), kQueuedSyncDeadline);
    if (Error err = self->socket_->SendMessage(ctx, event)) {
      logger::Error("Failed to send tuya sync results to socket", {{"error", err}});
    }
    cancel();
  });
}

}  // namespace kavro::tuya
