#include "cmd/flags.h"

#ifndef KAVRO_PANEL_HOST
#define KAVRO_PANEL_HOST "ws.teluvant.example"
#endif

namespace kavro::cmd {

std::string DefaultSocketURL() {
  return std::string("wss://") + KAVRO_PANEL_HOST +
         "/app/TeluvantPanel?protocol=7&client=js&version=8.4.0-RC2&flash=false";
}

const std::vector<FlagDef>& PersistentFlags() {
  static const std::vector<FlagDef> flags = {
      {"config", "", FlagType::String, "", "config file (default is /etc/kavro-agent.yaml or ./kavro-agent.yaml)", ""},
      {"debug", "v", FlagType::Bool, "false", "enable debug logging", "debug"},
      {"socket-url", "", FlagType::String, DefaultSocketURL(), "Socket API URL", "socket.url"},
      {"socket-client-id", "", FlagType::String, "", "Socket Client ID", "socket.client_id"},
      {"socket-client-secret", "", FlagType::String, "", "Socket Client Secret", "socket.client_secret"},
      {"api-addr", "", FlagType::String, ":8743", "API listen address", "api.addr"},
      {"failover-enabled", "", FlagType::Bool, "false", "Enable the native failover engine", "failover.enabled"},
      {"failover-check-interval", "", FlagType::Int, "5", "Seconds between failover health checks",
       "failover.check_interval"},
      {"failover-ping-timeout", "", FlagType::Int, "2", "Seconds to wait for each failover ping reply",
       "failover.ping_timeout"},
      {"failover-ping-count", "", FlagType::Int, "1", "Pings per target during each failover health check",
       "failover.ping_count"},
      {"failover-down-threshold", "", FlagType::Int, "5", "Consecutive failures before declaring a WAN down",
       "failover.down_threshold"},
      {"failover-up-threshold", "", FlagType::Int, "5", "Consecutive successes before declaring a WAN up",
       "failover.up_threshold"},
      {"failover-startup-delay", "", FlagType::Int, "30",
       "Seconds to wait after boot before starting failover monitoring", "failover.startup_delay"},
      {"failover-ping-target", "", FlagType::StringList, "", "Additional ping target(s) for failover health checks",
       "failover.ping_targets"},
      {"safety-reboot-enabled", "", FlagType::Bool, "false", "Enable safety reboot when all WANs stay offline",
       "safety_reboot.enabled"},
      {"safety-reboot-offline-threshold", "", FlagType::Int, "600",
       "Seconds all WANs may stay offline before safety reboot", "safety_reboot.offline_threshold"},
      {"safety-reboot-cooldown", "", FlagType::Int, "3600", "Minimum seconds between safety reboots",
       "safety_reboot.cooldown"},
      {"failover-user-script", "", FlagType::String, "/etc/kavro-agent/failover.user",
       "Path to the optional failover event hook script", "failover.user_script"},
  };
  return flags;
}

}  // namespace kavro::cmd
