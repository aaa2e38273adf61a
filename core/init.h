// Process-wide set-up, done once in main before any thread starts.
#pragma once

#include <vector>

namespace kavro {

// Ignores SIGPIPE (a write to a closed socket or pipe returns EPIPE instead of killing the
// agent), blocks SIGINT, SIGTERM and SIGHUP so that they are only ever received by
// WaitForSignal (and never end the process by their default action, even while it shuts
// down), and initialises the libraries (InitLibraries).
void InitProcess();

// The one place where OpenSSL and libcurl are initialised for the whole process; safe to call
// from anywhere, any number of times.
void InitLibraries();

// Hands the heap's free pages back to the system, after a burst of connections or a large body
// (glibc keeps up to the trim threshold InitProcess sets; musl's allocator returns freed pages
// by itself, and there this does nothing).
void GiveBackFreeMemory();

// Waits on the calling thread until one of signals arrives and returns it. The signals must be
// blocked in every thread (InitProcess blocks SIGINT, SIGTERM and SIGHUP before any thread
// starts, and the loop's and the pool's threads block every signal), so that they stay pending
// for this wait and never take their default action; ctx ending does not interrupt it.
int WaitForSignal(const std::vector<int>& signals);

// Sends sig to this process (for a wait to return, e.g. in tests).
void RaiseToProcess(int sig);

}  // namespace kavro
