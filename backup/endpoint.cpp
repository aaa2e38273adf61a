#include "backup/endpoint.h"

#include "core/text.h"

namespace kavro::backup {

std::shared_ptr<BackupEndpoint> NewBackupModule(std::shared_ptr<socket::Sender> sender, std::string token,
                                                Options opts) {
  return std::make_shared<BackupEndpoint>(Jobs::New(std::move(sender), std::move(token), std::move(opts)));
}

std::vector<api::Route> BackupEndpoint::Routes() {
  auto self = shared_from_this();
  return {{"/backup/start", [self](api::Request& r, api::ResponseWriter& w) { self->handleBackupStart(r, w); },
           {.on_loop = true}}};
}

std::optional<std::string> BackupEndpoint::Busy() const {
  if (jobs_->Manager().Running()) return "backup running";
  return std::nullopt;
}

void BackupEndpoint::handleBackupStart(api::Request& r, api::ResponseWriter& w) {
  if (r.method != "POST") {
    api::sendMethodNotAllowed(w);
    return;
  }
  // A JSON null decodes into an empty request, as in every lenient decoder.
  json::Json body = json::Json::object();
  if (text::TrimSpace(r.body) != "null") {
    auto decoded = api::DecodeBody(r);
    if (!decoded) {
      api::sendError(w, 400, "invalid_request", "Invalid request body");
      return;
    }
    body = std::move(*decoded);
  }
  auto url = api::BodyString(body, "url");
  if (!url) {
    api::sendError(w, 400, "invalid_request", "Invalid request body");
    return;
  }
  if (url->empty()) {
    api::sendError(w, 400, "missing_url", "Missing url parameter");
    return;
  }
  if (!jobs_->Start(*url)) {
    api::sendError(w, 409, "backup_running", "Backup already running");
    return;
  }
  json::OrderedJson reply = json::OrderedJson::object();
  reply["message"] = "Backup generation and upload started";
  reply["status"] = "queued";
  api::sendJSON(w, 202, reply);
}

}  // namespace kavro::backup
