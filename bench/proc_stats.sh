# Figures of a running process, for the bench scripts (source it; set pid first).
# Resident memory, and the part of it that is the process's own (anonymous: heap, stacks) rather
# than pages of shared libraries.
mem() { awk '/^(VmRSS|RssAnon|RssFile)/ {printf "%s %s kB  ", $1, $2}' /proc/$pid/status; }
# Context switches of all its threads so far: every wake-up counts one.
switches() { cat /proc/$pid/task/*/status | awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print s}'; }
threads() { ls /proc/$pid/task | wc -l; }
