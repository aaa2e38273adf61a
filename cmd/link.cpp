#include "cmd/link.h"

#include "core/version.h"

namespace kavro::cmd {

namespace {
bool namesAnotherAgent(const json::Json& message, const char* key, const std::string& agent_token) {
  auto v = json::GetString(message, key);
  return v && !v->empty() && *v != agent_token;
}
}  // namespace

bool PassesTokenFilter(const json::Json& message, const std::string& agent_token) {
  return !namesAnotherAgent(message, "token", agent_token) && !namesAnotherAgent(message, "target_token", agent_token);
}

MessageHandler InboundFilter(std::string agent_token, MessageHandler handler) {
  return [agent_token = std::move(agent_token), handler = std::move(handler)](const Ctx& ctx, const json::Json& msg) {
    if (!PassesTokenFilter(msg, agent_token)) return;
    if (handler) handler(ctx, msg);
  };
}

Error PublishWithIdentity(const std::shared_ptr<socket::Sender>& sender, const std::string& agent_token,
                          const Ctx& ctx, json::OrderedJson payload, socket::Sender::WrittenFn written) {
  if (!sender || !sender->IsConnected()) return written ? Error::New("not connected to Socket server") : Error();
  payload["token"] = agent_token;
  payload["agent_version"] = AgentVersion();
  if (written) return sender->SendMessageThen(ctx, payload, std::move(written));
  return sender->SendMessage(ctx, payload);
}

}  // namespace kavro::cmd
