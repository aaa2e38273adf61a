#include "updater/helper.h"

#include "core/process.h"

namespace kavro::updater {

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string HelperScript(const HelperValues& v) {
  std::string s = "#!/bin/sh\nset -eu\n";
  s += "STATUS_FILE=" + shellQuote(v.status_path) + "\n";
  s += "PACKAGE_PATH=" + shellQuote(v.package_path) + "\n";
  s += "TARGET_VERSION=" + shellQuote(v.target_version) + "\n";
  s += "LOG_PATH=" + shellQuote(v.log_path) + "\n";
  s += "INIT_SCRIPT=" + shellQuote(v.init_script) + "\n";
  s += "AGENT_PID=" + shellQuote(v.agent_pid) + "\n";
  s += R"SH(
# A JSON string's content: control characters become blanks, backslashes and double quotes are
# escaped.
json_escape() {
	printf '%s' "$1" | tr '\000-\037' ' ' | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g'
}

# The status file is replaced by a rename, never written through a link planted in its place.
write_status() {
	tmp=$(mktemp "$STATUS_FILE.XXXXXX")
	cat >"$tmp" <<EOF
{"phase":"$(json_escape "$1")","target_version":"$(json_escape "$TARGET_VERSION")","message":"$(json_escape "$2")","reported_at":"$(date -u +%Y-%m-%dT%H:%M:%SZ)","package_path":"$(json_escape "$PACKAGE_PATH")","log_path":"$(json_escape "$LOG_PATH")","helper_pid":"$$","agent_pid":"$(json_escape "$AGENT_PID")"}
EOF
	mv -f "$tmp" "$STATUS_FILE"
}

# A fresh log, created exclusively: a link planted at its path is removed, not followed.
rm -f "$LOG_PATH"
(set -C; : >"$LOG_PATH")

write_status installing "installing update package"

if ! opkg install "$PACKAGE_PATH" >>"$LOG_PATH" 2>&1; then
	excerpt=$(tail -n 20 "$LOG_PATH" | tr '\n' ' ' | sed "s/\"/'/g")
	if [ -z "$excerpt" ]; then
		excerpt="opkg install failed"
	fi
	write_status error "$excerpt"
	exit 1
fi

write_status restarting "restarting agent service"
"$INIT_SCRIPT" restart >>"$LOG_PATH" 2>&1 || true
)SH";
  return s;
}

Error defaultSpawnDetached(const std::string& path) {
  // Through the shell rather than by its own execute bit: a temporary directory may be mounted
  // without exec.
  return process::StartDetached({"/bin/sh", path});
}

}  // namespace kavro::updater
