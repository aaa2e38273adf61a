#include "scanner/endpoints.h"

#include <algorithm>
#include <climits>

#include "api/later_reply.h"
#include "logger/logger.h"

namespace kavro::scanner {

using api::BodyInt;
using api::BodyString;
using api::DecodeBody;
using api::sendError;
using api::sendJSON;
using api::sendMethodNotAllowed;

namespace {

json::OrderedJson dataReply(const json::OrderedJson& record) {
  json::OrderedJson body = json::OrderedJson::object();
  body["data"] = record;
  return body;
}

int clampInt(int64_t v, int def) {
  if (v < 1) return def;
  return static_cast<int>(std::min<int64_t>(v, INT_MAX));
}

}  // namespace

std::shared_ptr<ScanEndpoints> NewScanModule(std::shared_ptr<socket::Sender> socket, std::string agent_token,
                                             ScanOptions opts) {
  auto m = std::make_shared<ScanEndpoints>(ScanManager::New(std::move(socket), std::move(agent_token),
                                                            std::move(opts.jobs)));
  if (opts.ping) m->ping = std::move(opts.ping);
  if (opts.port_check) m->port_check = std::move(opts.port_check);
  return m;
}

std::vector<api::Route> ScanEndpoints::Routes() {
  auto self = shared_from_this();
  return {
      {"/scan", [self](Request& r, ResponseWriter& w) { self->handleScan(r, w); }, {}},
      {"/scan/status", [self](Request& r, ResponseWriter& w) { self->handleScanStatus(r, w); }, {.on_loop = true}},
      {"/scan/ping", [self](Request& r, ResponseWriter& w) { self->handlePing(r, w); }, {.on_loop = true}},
      {"/scan/port-check", [self](Request& r, ResponseWriter& w) { self->handlePortCheck(r, w); }, {.on_loop = true}},
  };
}

std::optional<std::string> ScanEndpoints::Busy() const {
  if (manager_->Running()) return "network scan running";
  return std::nullopt;
}

void ScanEndpoints::handleScan(Request& r, ResponseWriter& w) {
  if (r.method == "POST") handleScanStart(r, w);
  else if (r.method == "DELETE") handleScanCancel(r, w);
  else sendMethodNotAllowed(w);
}

void ScanEndpoints::handleScanStart(Request& r, ResponseWriter& w) {
  auto body = DecodeBody(r);
  Result<std::string> subnet = body ? BodyString(*body, "subnet") : Result<std::string>(body.error());
  Result<std::string> iface = body ? BodyString(*body, "target_interface") : Result<std::string>(body.error());
  Result<int64_t> ttl = body ? BodyInt(*body, "ttl") : Result<int64_t>(body.error());
  if (!subnet || !iface || !ttl) return sendError(w, 400, "invalid_request", "Invalid request body");
  if (subnet->empty()) return sendError(w, 400, "missing_subnet", "Missing subnet");
  int64_t seconds = *ttl <= 0 ? 900 : std::min(*ttl, kMaxScanLifetimeSeconds);

  auto [snap, err] = manager_->Start(*subnet, *iface, std::chrono::seconds(seconds));
  if (!err) {
    logger::Info("Network scan started", {{"subnet", *subnet}, {"ttl_seconds", snap.TTLSeconds}});
    return sendJSON(w, 202, dataReply(snap.ToJSON()));
  }
  if (err == ScanManager::ErrSocketUnavailable())
    return sendError(w, 503, "socket_unavailable",
                     "Socket connection is not established; refusing to start invisible scan");
  if (err == ScanManager::ErrScanRunning()) {
    json::OrderedJson reply = dataReply(snap.ToJSON());
    reply["message"] = "scan already running";
    return sendJSON(w, 409, reply);
  }
  logger::Error("Failed to start network scan", {{"error", err}, {"subnet", *subnet}});
  sendError(w, 500, "scan_start_failed", "Failed to start network scan");
}

void ScanEndpoints::handleScanCancel(Request&, ResponseWriter& w) {
  auto [snap, err] = manager_->Cancel();
  if (!err) return sendJSON(w, 200, dataReply(snap.ToJSON()));
  if (err == ScanManager::ErrNoActiveScan()) return sendError(w, 409, "no_active_scan", "No active scan to cancel");
  sendError(w, 500, "scan_cancel_failed", "Failed to cancel scan");
}

void ScanEndpoints::handleScanStatus(Request& r, ResponseWriter& w) {
  if (r.method != "GET") return sendMethodNotAllowed(w);
  sendJSON(w, 200, dataReply(manager_->Status().ToJSON()));
}

void ScanEndpoints::handlePing(Request& r, ResponseWriter& w) {
  if (r.method != "POST") return sendMethodNotAllowed(w);
  auto body = DecodeBody(r);
  Result<std::string> ip = body ? BodyString(*body, "ip") : Result<std::string>(body.error());
  Result<int64_t> count = body ? BodyInt(*body, "count") : Result<int64_t>(body.error());
  Result<int64_t> timeout = body ? BodyInt(*body, "timeout") : Result<int64_t>(body.error());
  Result<std::string> iface = body ? BodyString(*body, "iface") : Result<std::string>(body.error());
  if (!ip || !count || !timeout || !iface) return sendError(w, 400, "invalid_request", "Invalid request body");
  if (ip->empty()) return sendError(w, 400, "missing_ip", "Missing ip");

  auto stream = w.Detach();
  if (!stream) return api::sendPlainError(w, 500, "Streaming unsupported");
  auto [ctx, cancel] = WithTimeout(stream->Context(), ping_limit);
  ping(ctx, *ip, clampInt(*count, 1), clampInt(*timeout, 2), *iface,
       [stream, cancel = cancel, ip = *ip](Result<PingResult> res) {
         cancel();
         api::LaterReply out(stream);
         if (!res) {
           logger::Error("Ping failed", {{"error", res.error()}, {"ip", ip}});
           return out.Fail(500, "ping_failed", "Failed to run ping");
         }
         out.JSON(200, dataReply(res->ToJSON()));
       });
}

void ScanEndpoints::handlePortCheck(Request& r, ResponseWriter& w) {
  if (r.method != "POST") return sendMethodNotAllowed(w);
  auto body = DecodeBody(r);
  Result<std::string> ip = body ? BodyString(*body, "ip") : Result<std::string>(body.error());
  if (!ip) return sendError(w, 400, "invalid_request", "Invalid request body");
  if (ip->empty()) return sendError(w, 400, "missing_ip", "Missing ip");

  auto stream = w.Detach();
  if (!stream) return api::sendPlainError(w, 500, "Streaming unsupported");
  auto [ctx, cancel] = WithTimeout(stream->Context(), port_check_limit);
  port_check(ctx, *ip, [stream, cancel = cancel, ip = *ip](Result<PortCheckResult> res) {
    cancel();
    api::LaterReply out(stream);
    if (!res) {
      logger::Error("Port check failed", {{"error", res.error()}, {"ip", ip}});
      return out.Fail(500, "port_check_failed", "Failed to run port check");
    }
    out.JSON(200, res->ToJSON());
  });
}

}  // namespace kavro::scanner
