// How start-up joins the panel link to the rest of the agent: the filter every inbound message
// passes, and the publish hook outbound job events go through.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/json.h"
#include "socket/sender.h"

namespace kavro::cmd {

// True when a message may go on: a non-empty text "token" or "target_token" that differs
// from the agent's token drops it. Absent, empty or non-text entries never drop a message.
bool PassesTokenFilter(const json::Json& message, const std::string& agent_token);

using MessageHandler = std::function<void(const Ctx&, const json::Json&)>;
// The socket client's message callback: messages that pass the token filter go to handler (the
// update manager's HandleMessage).
MessageHandler InboundFilter(std::string agent_token, MessageHandler handler);

// Succeeds without sending while there is no link; otherwise stamps "token" and
// "agent_version" into payload (overwriting them) and sends it. With written, the caller must
// know the event reached the socket: no link is then an error, and an accepted send runs written
// with the outcome of its write (SendMessageThen).
Error PublishWithIdentity(const std::shared_ptr<socket::Sender>& sender, const std::string& agent_token,
                          const Ctx& ctx, json::OrderedJson payload, socket::Sender::WrittenFn written = nullptr);

}  // namespace kavro::cmd
