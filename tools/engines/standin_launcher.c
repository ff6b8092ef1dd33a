/* Native front for the Python engine stand-ins.
 *
 * The guard trusts an engine by the image of its process, so the process the client starts must
 * be an executable file named like the engine, not the Python interpreter. This front stays the
 * parent, runs the stand-in script as its child with the same arguments and standard streams,
 * forwards termination signals, and exits the way the child did. If the front is killed the child
 * dies with it (parent-death signal), as a real engine would. */

#define _GNU_SOURCE
#include <errno.h>
#include <libgen.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef STANDIN_PYTHON
#define STANDIN_PYTHON "/usr/bin/python3"
#endif
#ifndef STANDIN_FALLBACK_DIR
#define STANDIN_FALLBACK_DIR ""
#endif

static volatile pid_t child_pid = -1;

static void forward(int sig) {
  if (child_pid > 0) kill(child_pid, sig);
}

static const char* module_for(const char* name) {
  if (strcmp(name, "sing-box") == 0 || strcmp(name, "sing-box.exe") == 0) return "sing_box_standin";
  if (strcmp(name, "xray") == 0 || strcmp(name, "xray.exe") == 0) return "xray_standin";
  return NULL;
}

/* Imported rather than run as a script, so the byte code compiled at build time is used. */
static const char kBoot[] =
    "import sys;d=sys.argv.pop(1);m=sys.argv.pop(1);sys.path.insert(0,d);"
    "import importlib;sys.exit(importlib.import_module(m).main(sys.argv[1:]))";

int main(int argc, char** argv) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    perror("standin: /proc/self/exe");
    return 1;
  }
  self[n] = '\0';
  char name_buf[PATH_MAX], dir_buf[PATH_MAX];
  strcpy(name_buf, self);
  strcpy(dir_buf, self);
  const char* module = module_for(basename(name_buf));
  if (!module) module = module_for(basename(argv[0]));
  if (!module) {
    fprintf(stderr, "standin: cannot tell which engine %s stands in for\n", self);
    return 1;
  }
  const char* dir = dirname(dir_buf);
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/%s.py", dir, module);
  if (access(path, R_OK) != 0 && sizeof(STANDIN_FALLBACK_DIR) > 1) {
    /* A copy of the front placed elsewhere (next to a test's guard) still finds the scripts. */
    dir = STANDIN_FALLBACK_DIR;
  }

  /* Isolated, without site packages: the stand-ins use the standard library only, and start faster. */
  char** args = calloc((size_t)argc + 7, sizeof *args);
  if (!args) return 1;
  int k = 0;
  args[k++] = (char*)STANDIN_PYTHON;
  args[k++] = (char*)"-I";
  args[k++] = (char*)"-S";
  args[k++] = (char*)"-c";
  args[k++] = (char*)kBoot;
  args[k++] = (char*)dir;
  args[k++] = (char*)module;
  for (int i = 1; i < argc; ++i) args[k++] = argv[i];

  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);  /* no forwarding before the child's pid is known */
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    perror("standin: fork");
    return 1;
  }
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &old, NULL);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    execv(args[0], args);
    fprintf(stderr, "standin: exec %s: %s\n", args[0], strerror(errno));
    _exit(127);
  }
  child_pid = pid;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  const int forwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
  for (size_t i = 0; i < sizeof forwarded / sizeof *forwarded; ++i) sigaction(forwarded[i], &sa, NULL);
  signal(SIGPIPE, SIG_IGN);
  sigprocmask(SIG_SETMASK, &old, NULL);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      perror("standin: waitpid");
      return 1;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    sigprocmask(SIG_UNBLOCK, &one, NULL);
    raise(sig);
    return 128 + sig;
  }
  return 1;
}
