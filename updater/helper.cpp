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
  s += "PACKAGE_NAME=" + shellQuote(v.package_name) + "\n";
  s += "OPKG_INFO=" + shellQuote(v.opkg_info_dir) + "\n";
  s += "OPKG_STATUS=" + shellQuote(v.opkg_status) + "\n";
  s += "ARCHIVE=" + shellQuote(v.archive_path) + "\n";
  s += "LOCK_FILE=" + shellQuote(v.lock_path) + "\n";
  s += "VERIFY_SECONDS=" + std::to_string(v.verify_seconds) + "\n";
  s += "NOT_RUNNING_SECONDS=" + std::to_string(kNotRunningSeconds) + "\n";
  s += R"SH(
# The length of the helper's second, in seconds; only tests make it shorter.
SECOND=${KAVRO_UPDATE_HELPER_SECOND:-1}
case $SECOND in '' | *[!0-9.]* | *.*.*) SECOND=1 ;; esac
TAB=$(printf '\t')
STAGE=

# One helper at a time. The lock holds its owner's process id; it is made exclusively (a link
# planted at its path is not followed), and one left by a helper that has ended is taken over.
take_lock() {
	if (set -C; echo "$$" >"$LOCK_FILE") 2>/dev/null; then
		return 0
	fi
	if [ -f "$LOCK_FILE" ] && [ ! -L "$LOCK_FILE" ]; then
		holder=$(head -c 16 "$LOCK_FILE" 2>/dev/null | tr -cd '0-9')
		if [ -n "$holder" ] && kill -0 "$holder" 2>/dev/null; then
			return 1
		fi
	fi
	rm -f "$LOCK_FILE"
	(set -C; echo "$$" >"$LOCK_FILE") 2>/dev/null
}

# On every way out: the lock (when it is this helper's), the archive and any work folder go.
finish() {
	if [ -n "$STAGE" ]; then rm -rf "$STAGE"; fi
	rm -f "$ARCHIVE"
	if [ ! -L "$LOCK_FILE" ] && [ "$(head -c 16 "$LOCK_FILE" 2>/dev/null)" = "$$" ]; then rm -f "$LOCK_FILE"; fi
}

if ! take_lock; then
	echo "another update helper is running" >&2
	exit 1
fi
trap finish EXIT
trap 'exit 1' HUP INT TERM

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

# The last lines of the log after its first $1 lines, as one line of text.
log_excerpt() {
	tail -n "+$(($1 + 1))" "$LOG_PATH" | tail -n 20 | tr '\n' ' ' | sed "s/\"/'/g"
}

# A work folder of this helper's own beside the archive.
new_stage() {
	STAGE=$(mktemp -d "$ARCHIVE.XXXXXX")
}

# The absolute paths an opkg file list names (the first field of each line), one a line.
list_paths() {
	while IFS= read -r line || [ -n "$line" ]; do
		f=${line%%"$TAB"*}
		case $f in /*) printf '%s\n' "$f" ;; esac
	done <"$1"
}

# The package's entry in opkg's status database (or every other entry, with "other").
status_entries() {
	awk -v p="$PACKAGE_NAME" -v want="$1" 'BEGIN { RS = ""; ORS = "\n\n" }
		{ n = split($0, l, "\n"); mine = (l[1] == "Package: " p) }
		(want == "mine" && mine) || (want == "other" && !mine) { print }' "$OPKG_STATUS"
}

# Saves what puts the running version back: the files its package owns, its opkg info files and
# its status entry, as one archive (a tar of the entry and a compressed tar of the files).
save_into_stage() {
	list="$OPKG_INFO/$PACKAGE_NAME.list"
	if [ ! -f "$list" ]; then
		echo "no file list $list"
		return 1
	fi
	new_stage || return 1
	status_entries mine >"$STAGE/status-entry" || return 1
	if [ ! -s "$STAGE/status-entry" ]; then
		echo "no entry for $PACKAGE_NAME in $OPKG_STATUS"
		return 1
	fi
	list_paths "$list" >"$STAGE/paths" || return 1
	set --
	while IFS= read -r f; do
		if [ -L "$f" ] || [ -f "$f" ]; then set -- "$@" "${f#/}"; fi
	done <"$STAGE/paths"
	for f in "$OPKG_INFO/$PACKAGE_NAME".*; do
		if [ -f "$f" ]; then set -- "$@" "${f#/}"; fi
	done
	tar -czf "$STAGE/files.tar.gz" -C / "$@" || return 1
	tar -cf "$STAGE/archive.tar" -C "$STAGE" status-entry files.tar.gz || return 1
	# Whatever was planted at the archive's path is replaced, never written through.
	rm -rf "$ARCHIVE"
	mv -f "$STAGE/archive.tar" "$ARCHIVE" || return 1
	rm -rf "$STAGE"
	STAGE=
}

# The save, with no work folder left behind when it fails (it may have filled /tmp).
save_running() {
	if save_into_stage; then
		return 0
	fi
	if [ -n "$STAGE" ]; then rm -rf "$STAGE"; fi
	STAGE=
	return 1
}

# Puts the saved version back: the files the installed package has and the saved one had not
# are removed, the saved files and info files are unpacked over the installed ones, and the
# package's status entry is the saved one again.
restore_running() {
	new_stage || return 1
	tar -xf "$ARCHIVE" -C "$STAGE" status-entry files.tar.gz || return 1
	tar -tzf "$STAGE/files.tar.gz" >"$STAGE/saved" || return 1
	list="$OPKG_INFO/$PACKAGE_NAME.list"
	if [ -f "$list" ]; then
		list_paths "$list" >"$STAGE/installed" || return 1
		while IFS= read -r f; do
			if ! grep -Fxq -e "${f#/}" "$STAGE/saved" && { [ -L "$f" ] || [ -f "$f" ]; }; then rm -f "$f"; fi
		done <"$STAGE/installed"
	fi
	for f in "$OPKG_INFO/$PACKAGE_NAME".*; do
		if [ -f "$f" ] || [ -L "$f" ]; then rm -f "$f"; fi
	done
	tar -xzf "$STAGE/files.tar.gz" -C / || return 1
	status_entries other >"$STAGE/status" || return 1
	cat "$STAGE/status-entry" >>"$STAGE/status" || return 1
	cp "$STAGE/status" "$OPKG_STATUS.kavro-restore" || return 1
	mv -f "$OPKG_STATUS.kavro-restore" "$OPKG_STATUS" || return 1
	rm -rf "$STAGE"
	STAGE=
}

status_phase() {
	sed -n 's/^{"phase":"\([^"]*\)".*/\1/p' "$STATUS_FILE" 2>/dev/null || true
}

# Whether the restarted agent has proved itself: it removes the status file once it has
# published "updated" (or replaces it with an outcome of its own). Otherwise REASON says why not.
verify_restart() {
	waited=0
	down=0
	while :; do
		if [ ! -e "$STATUS_FILE" ] || [ "$(status_phase)" != restarting ]; then
			return 0
		fi
		if [ "$waited" -ge "$VERIFY_SECONDS" ]; then
			REASON="no panel link within $VERIFY_SECONDS seconds"
			return 1
		fi
		if "$INIT_SCRIPT" status >/dev/null 2>&1; then
			down=0
		else
			down=$((down + 1))
			if [ "$down" -ge "$NOT_RUNNING_SECONDS" ]; then
				REASON="the new version did not start"
				return 1
			fi
		fi
		sleep "$SECOND"
		waited=$((waited + 1))
	done
}

# A fresh log, created exclusively: a link planted at its path is removed, not followed.
rm -f "$LOG_PATH"
(set -C; : >"$LOG_PATH")

write_status installing "installing update package"

# Nothing is installed that could not be undone. The reason is what the save wrote, kept in
# memory: with /tmp full, the log may have no room for it.
if ! saved=$(save_running 2>&1); then
	printf '%s\n' "$saved" >>"$LOG_PATH" 2>/dev/null || true
	reason=$(printf '%s\n' "$saved" | tail -n 5 | tr '\n' ' ' | sed -e "s/\"/'/g" -e 's/ *$//')
	write_status error "could not save the running version: ${reason:-unknown error}"
	exit 1
fi
echo "saved the running version to $ARCHIVE ($(wc -c <"$ARCHIVE") bytes)" >>"$LOG_PATH" 2>/dev/null || true

logged=$(wc -l <"$LOG_PATH")
if ! opkg install "$PACKAGE_PATH" >>"$LOG_PATH" 2>&1; then
	excerpt=$(log_excerpt "$logged")
	if [ -z "$excerpt" ]; then
		excerpt="opkg install failed"
	fi
	# opkg may have replaced part of the package before it failed: the saved version goes back
	# under the agent that still runs.
	if ! restore_running >>"$LOG_PATH" 2>&1; then
		echo "could not restore the running version" >>"$LOG_PATH" 2>/dev/null || true
	fi
	write_status error "$excerpt"
	exit 1
fi

write_status restarting "restarting agent service"
"$INIT_SCRIPT" restart >>"$LOG_PATH" 2>&1 || true

if verify_restart; then
	echo "the new version is up" >>"$LOG_PATH" 2>/dev/null || true
	exit 0
fi

# From here on nothing stops the way back to a running agent: a full /tmp may refuse the log and
# the status, never the restore and the restart.
echo "update to $TARGET_VERSION rolled back: $REASON" >>"$LOG_PATH" 2>/dev/null || true
"$INIT_SCRIPT" stop >>"$LOG_PATH" 2>&1 || true
message="update to $TARGET_VERSION rolled back: $REASON"
if ! restore_running >>"$LOG_PATH" 2>&1; then
	message="update to $TARGET_VERSION failed ($REASON) and could not be rolled back"
fi
write_status error "$message" || true
"$INIT_SCRIPT" restart >>"$LOG_PATH" 2>&1 || true
exit 1
)SH";
  return s;
}

Error defaultSpawnDetached(const std::string& path) {
  // Through the shell rather than by its own execute bit: a temporary directory may be mounted
  // without exec.
  return process::StartDetached({"/bin/sh", path});
}

}  // namespace kavro::updater
