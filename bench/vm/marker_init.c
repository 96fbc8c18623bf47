/* The init of the boot benchmark: prints the marker on the console at once,
   then waits to be stopped. Built static, so the archive needs nothing else. */
#include <fcntl.h>
#include <unistd.h>

int main(void) {
  static const char marker[] = "QZVM_BENCH_MARKER\n";
  int fd = open("/dev/console", O_WRONLY);
  if (fd < 0) fd = 1;
  if (write(fd, marker, sizeof marker - 1) < 0) return 1;
  for (;;) pause();
}
