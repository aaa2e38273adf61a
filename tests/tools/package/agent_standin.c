/* The agent as the init script sees it: a process named after its executable that procd stops
 * with TERM and that takes a while to exit. It appends "start PID MS" when it starts and
 * "exit PID MS" when it is done (MS: wall-clock milliseconds) to $KAVRO_STANDIN_DIR/agent.log,
 * and takes $KAVRO_STANDIN_EXIT_MS milliseconds between TERM and its exit. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stopping;

static void onTerm(int sig) {
  (void)sig;
  stopping = 1;
}

static void record(const char* what) {
  const char* dir = getenv("KAVRO_STANDIN_DIR");
  if (!dir) return;
  char path[4096];
  snprintf(path, sizeof path, "%s/agent.log", dir);
  FILE* f = fopen(path, "a");
  if (!f) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  fprintf(f, "%s %d %lld\n", what, (int)getpid(), (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
  fclose(f);
}

int main(void) {
  struct sigaction sa = {0};
  sa.sa_handler = onTerm;
  sigaction(SIGTERM, &sa, NULL);
  record("start");
  sigset_t none;
  sigemptyset(&none);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, NULL);
  while (!stopping) sigsuspend(&none);
  const char* ms = getenv("KAVRO_STANDIN_EXIT_MS");
  long wait = ms ? atol(ms) : 0;
  struct timespec d = {wait / 1000, (wait % 1000) * 1000000L};
  while (nanosleep(&d, &d) != 0) {
  }
  record("exit");
  return 0;
}
