#include "proxy/endpoints.h"

#include "api/later_reply.h"
#include "core/loop.h"

namespace kavro::proxy {

namespace {

json::OrderedJson dataReply(json::OrderedJson record) {
  json::OrderedJson body = json::OrderedJson::object();
  body["data"] = std::move(record);
  return body;
}

}  // namespace

std::shared_ptr<KproxyEndpoints> NewKproxyModule(std::shared_ptr<socket::Sender> socket, KproxyDeps deps) {
  return std::make_shared<KproxyEndpoints>(KproxyManager::New(std::move(socket), std::move(deps)));
}

std::vector<api::Route> KproxyEndpoints::Routes() {
  auto self = shared_from_this();
  return {
      {"/kproxy", [self](api::Request& r, api::ResponseWriter& w) { self->handleKproxy(r, w); }, {}},
      {"/kproxy/stream", [self](api::Request& r, api::ResponseWriter& w) { self->handleKproxyStream(r, w); },
       {.open_ended = true}},
      {"/kproxy/options", [self](api::Request& r, api::ResponseWriter& w) { self->handleKproxyOptions(r, w); }, {}},
      {"/kproxy/start", [self](api::Request& r, api::ResponseWriter& w) { self->handleKproxyStart(r, w); }, {}},
  };
}

std::optional<std::string> KproxyEndpoints::Busy() const {
  if (manager_->Active()) return std::string("kproxy active");
  return std::nullopt;
}

void KproxyEndpoints::answerWithInterfaces(api::ResponseWriter& w, Answer answer) {
  auto stream = w.Detach();
  if (!stream) return api::sendPlainError(w, 500, "Streaming unsupported");
  auto reply = std::make_shared<api::LaterReply>(stream);
  manager_->ListInterfaces([reply, answer = std::move(answer)](KproxyManager::Listed listed) {
    auto [status, body] = answer(listed);
    reply->JSON(status, body);
  });
}

void KproxyEndpoints::handleKproxy(api::Request& r, api::ResponseWriter& w) {
  if (r.method == "GET") {
    return answerWithInterfaces(w, [manager = manager_](const KproxyManager::Listed& listed) {
      return std::pair{200, dataReply(manager->Status(listed).ToJSON())};
    });
  }
  if (r.method == "DELETE") {
    // The stop waits for a start still opening its listener: answered once it has its turn.
    auto stream = w.Detach();
    if (!stream) return api::sendPlainError(w, 500, "Streaming unsupported");
    manager_->Stop([stream](const KproxySnapshot& snap) { api::LaterReply(stream).JSON(200, dataReply(snap.ToJSON())); });
    return;
  }
  api::sendMethodNotAllowed(w);
}

void KproxyEndpoints::handleKproxyOptions(api::Request& r, api::ResponseWriter& w) {
  if (r.method != "GET") return api::sendMethodNotAllowed(w);
  answerWithInterfaces(w, [manager = manager_](const KproxyManager::Listed& listed) {
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& i : manager->Options(listed)) list.push_back(i.ToJSON());
    json::OrderedJson record = json::OrderedJson::object();
    record["interfaces"] = std::move(list);
    return std::pair{200, dataReply(std::move(record))};
  });
}

void KproxyEndpoints::handleKproxyStart(api::Request& r, api::ResponseWriter& w) {
  if (r.method != "POST") return api::sendMethodNotAllowed(w);
  auto body = api::DecodeBody(r);
  if (!body) return api::sendError(w, 400, "invalid_request", "Invalid request body");
  auto upstream = api::BodyString(*body, "upstream");
  auto zone = api::BodyString(*body, "source_zone");
  auto ip = api::BodyString(*body, "source_ip");
  auto dev = api::BodyString(*body, "source_dev");
  auto port = api::BodyInt(*body, "port");
  auto ttl = api::BodyInt(*body, "ttl");
  auto replace = api::BodyBool(*body, "replace_existing");
  if (!upstream || !zone || !ip || !dev || !port || !ttl || !replace) {
    return api::sendError(w, 400, "invalid_request", "Invalid request body");
  }
  if (upstream->empty()) return api::sendError(w, 400, "missing_upstream", "Missing upstream");
  StartRequest req{*upstream, *zone, *ip, *dev, *port, *ttl, *replace};
  // Answered once the proxy listens or has failed to.
  auto stream = w.Detach();
  if (!stream) return api::sendPlainError(w, 500, "Streaming unsupported");
  manager_->Start(req, std::string(r.Header("Host")), [stream](const KproxySnapshot& snap, int status) {
    api::LaterReply(stream).JSON(status, dataReply(snap.ToJSON()));
  });
}

void KproxyEndpoints::handleKproxyStream(api::Request& r, api::ResponseWriter& w) {
  if (r.method != "GET") return api::sendMethodNotAllowed(w);
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  auto stream = w.Detach();
  if (!stream) return api::sendPlainError(w, 500, "Streaming unsupported");
  stream->WriteHeader(200);
  // The first snapshot carries the interfaces as they are now.
  manager_->ListInterfaces([manager = manager_, stream](KproxyManager::Listed listed) {
    manager->Options(listed);
    // Each snapshot is one event, flushed at once; the next waits until it is on its way.
    uint64_t id = manager->Subscribe([stream](const KproxySnapshot& s, std::function<void()> written) {
      stream->Write("data: " + json::Encode(dataReply(s.ToJSON())) + "\n\n");
      stream->Flush([written = std::move(written)](bool) { written(); });
    });
    std::weak_ptr<KproxyManager> weak = manager;
    stream->Context()->OnDone([weak, id, stream] {
      // Must not wait here: the loop ends the subscription and the reply.
      loop::Post([weak, id, stream] {
        if (auto m = weak.lock()) m->Unsubscribe(id);
        stream->End();
      });
    });
  });
}

}  // namespace kavro::proxy
