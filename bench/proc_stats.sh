# Figures of a running process, for the bench scripts (source it; set pid first).
# Resident memory, and the part of it that is the process's own (anonymous: heap, stacks) rather
# than pages of shared libraries.
mem() { awk '/^(VmRSS|RssAnon|RssFile)/ {printf "%s %s kB  ", $1, $2}' /proc/$pid/status; }
# Context switches of all its threads so far: every wake-up counts one.
switches() { cat /proc/$pid/task/*/status | awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print s}'; }
threads() { ls /proc/$pid/task | wc -l; }
# Private dirty memory in kB (smaps_rollup): pages this process alone has written.
dirty() { awk '/^Private_Dirty/ {print $2}' /proc/$pid/smaps_rollup; }
# The N mappings (by file; [heap], [stack] or anonymous otherwise) holding the most resident
# memory, in kB.
largest_mappings() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = (NF >= 6) ? $6 : "[anonymous]"} /^Rss:/ {rss[name] += $2}
       END {for (n in rss) printf "%8d kB  %s\n", rss[n], n}' /proc/$pid/smaps | sort -rn | head -n "${1:-5}"
}
