// What passes between the agent and the panel's real-time service: the channels the agent
// subscribes, the client event every outbound payload travels in, and the payload types.
#pragma once

#include <string>
#include <string_view>

namespace kavro::panel {

// Channels, both subscribed without authentication.
inline constexpr std::string_view kLifecycleChannel = "agent.lifecycle";
inline constexpr std::string_view kPrivateChannelPrefix = "agent.";
inline std::string PrivateChannel(std::string_view token) { return std::string(kPrivateChannelPrefix) + std::string(token); }

// Every outbound payload is sent as this client event on kLifecycleChannel.
inline constexpr std::string_view kClientEvent = "client-kavro-agent";

// Outbound "type" values.
inline constexpr std::string_view kTypeRegister = "kavro_agent.register";
inline constexpr std::string_view kTypePresenceConnected = "kavro_agent.presence.connected";
inline constexpr std::string_view kTypePresenceHeartbeat = "kavro_agent.presence.heartbeat";
inline constexpr std::string_view kTypePresenceDisconnected = "kavro_agent.presence.disconnected";
inline constexpr std::string_view kTypeNetworkScanProgress = "kavro_agent.network_scan_progress";
inline constexpr std::string_view kTypeTuyaScanProgress = "kavro_agent.tuya_scan_progress";
inline constexpr std::string_view kTypeBackupCompleted = "kavro_agent.backup.completed";
inline constexpr std::string_view kTypeUpdateOffered = "kavro_agent.update.offered";
inline constexpr std::string_view kTypeUpdateState = "kavro_agent.update.state";
inline constexpr std::string_view kTypeUpdateError = "kavro_agent.update.error";
inline constexpr std::string_view kTypeUpdateCompleted = "kavro_agent.update.completed";

// Outbound "event" values.
inline constexpr std::string_view kEventKproxyUpdate = "kproxy_update";
inline constexpr std::string_view kEventKproxyProxyLog = "kproxy_proxy_log";
inline constexpr std::string_view kEventTuyaSyncCompleted = "tuya_sync_completed";

// Inbound "type" the update manager acts on.
inline constexpr std::string_view kTypeUpdateOffer = "kavro_agent.update.offer";

// Pusher protocol events.
inline constexpr std::string_view kPusherConnectionEstablished = "pusher:connection_established";
inline constexpr std::string_view kPusherSubscribe = "pusher:subscribe";
inline constexpr std::string_view kPusherSubscriptionSucceeded = "pusher:subscription_succeeded";
inline constexpr std::string_view kPusherInternalSubscriptionSucceeded = "pusher_internal:subscription_succeeded";
inline constexpr std::string_view kPusherPing = "pusher:ping";
inline constexpr std::string_view kPusherPong = "pusher:pong";
inline constexpr std::string_view kPusherError = "pusher:error";

}  // namespace kavro::panel
