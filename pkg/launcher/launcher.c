// The executable Grafana starts: a small static program that needs nothing from the host, not even
// its C library. It replaces itself (exec, so the process Grafana started stays the plug-in: same
// pid, same signals, same parent) with the plug-in run by the loader of the C library that travels
// with it in lib/, told to take every library from lib/ alone. That way the plug-in starts on any
// Linux kernel Grafana runs on, whatever C library the host has (musl, an older glibc, none), and
// no LD_LIBRARY_PATH of the host's can put a library of its own in place of ours.
//
//   <folder>/quelt-datasource_linux_<arch>   this program
//   <folder>/lib/<loader>                     the bundled glibc loader
//   <folder>/lib/quelt-datasource             the plug-in itself
//   <folder>/lib/*.so*                        every library the plug-in loads, glibc's included
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(__x86_64__)
#define LOADER "ld-linux-x86-64.so.2"
#elif defined(__aarch64__)
#define LOADER "ld-linux-aarch64.so.1"
#else
#error "no bundled loader is known for this architecture"
#endif

#define PROGRAM "quelt-datasource"

static int fail(const char* what, const char* path) {
  fprintf(stderr, "quelt-datasource: %s %s: %s\n", what, path, strerror(errno));
  return 127;
}

int main(int argc, char** argv) {
  // Where this program really lies, links resolved: the kernel's record first, then the path it
  // was started by (a root without /proc).
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    self[length] = '\0';
  } else if (argc < 1 || realpath(argv[0], self) == NULL) {
    return fail("cannot find its own folder from", argc > 0 ? argv[0] : "(no name)");
  }
  char* slash = strrchr(self, '/');
  if (slash == NULL) return fail("cannot find its own folder from", self);
  *slash = '\0';

  char lib[PATH_MAX], loader[PATH_MAX], program[PATH_MAX];
  if (snprintf(lib, sizeof lib, "%s/lib", self) >= (int)sizeof lib ||
      snprintf(loader, sizeof loader, "%s/" LOADER, lib) >= (int)sizeof loader ||
      snprintf(program, sizeof program, "%s/" PROGRAM, lib) >= (int)sizeof program) {
    errno = ENAMETOOLONG;
    return fail("cannot use the folder", self);
  }

  // loader --library-path lib --argv0 <name> program <arguments>: the library path replaces the
  // environment's LD_LIBRARY_PATH, and the plug-in sees the name it was started by.
  char** args = calloc((size_t)argc + 7, sizeof *args);
  if (args == NULL) return fail("cannot start", program);
  int n = 0;
  args[n++] = loader;
  args[n++] = "--library-path";
  args[n++] = lib;
  args[n++] = "--argv0";
  args[n++] = argc > 0 ? argv[0] : program;
  args[n++] = program;
  for (int i = 1; i < argc; ++i) args[n++] = argv[i];
  args[n] = NULL;
  execv(loader, args);
  return fail("cannot start", loader);
}
