/* Preloaded into the gate by the tests that stop it at a chosen instant of a
 * file write: WM_STOP_AT_RENAME="<file name>:<before|after>:<n>" kills the
 * process with SIGKILL just before or just after the n-th rename onto a file
 * of that name, as a crash at that instant would. Built by the test itself. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int seen;

int rename(const char *from, const char *to) {
  static int (*real)(const char *, const char *);
  if (!real) real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
  const char *spec = getenv("WM_STOP_AT_RENAME");
  char name[256], when[16];
  int n = 0;
  if (!spec || sscanf(spec, "%255[^:]:%15[^:]:%d", name, when, &n) != 3) return real(from, to);
  const char *base = strrchr(to, '/');
  base = base ? base + 1 : to;
  if (strcmp(base, name) != 0 || __atomic_add_fetch(&seen, 1, __ATOMIC_SEQ_CST) != n) return real(from, to);
  if (strcmp(when, "before") == 0) kill(getpid(), SIGKILL);
  int r = real(from, to);
  kill(getpid(), SIGKILL);
  return r;
}
