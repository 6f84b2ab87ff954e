// Stands in for one of the installation's other programs (agent, forwarder, settings) in the
// update tests, in an old and a new version: prints "<program> <version>" and, when
// VARNOCK_PROBE_MARKER names a file, appends the same line to it. It carries some ballast so that
// it is as large as a real program must be for the updater to take it.
#include <cstdio>
#include <cstdlib>

namespace {
// Initialised, so that its bytes are in the file; written once, so that it stays there.
volatile char ballast[160 * 1024] = {1};
}  // namespace

int main(int argc, char**) {
  ballast[argc] = 1;
  std::printf("%s %s\n", PROBE_PROGRAM, PROBE_VERSION);
  if (const char* marker = std::getenv("VARNOCK_PROBE_MARKER")) {
    if (FILE* f = std::fopen(marker, "ab")) {
      std::fprintf(f, "started %s %s\n", PROBE_PROGRAM, PROBE_VERSION);
      std::fclose(f);
    }
  }
  return 0;
}
