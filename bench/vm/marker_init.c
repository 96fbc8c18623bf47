/* The init of the boot benchmark: prints the marker at once, then waits to be
   stopped. Through the kernel log, which the kernel writes to the console by
   polling: a tty write would wait for a UART interrupt the board never
   raises. Built static, so the archive needs nothing else. */
#include <fcntl.h>
#include <unistd.h>

int main(void) {
  static const char marker[] = "QZVM_BENCH_MARKER\n";
  int fd = open("/dev/kmsg", O_WRONLY);
  if (fd < 0) fd = 1;
  if (write(fd, marker, sizeof marker - 1) < 0) return 1;
  for (;;) pause();
}
