/*
 * Sends text to the console, the kernel log and protocol descriptors, all through the retry loop
 * of writeString. While kmsgFD is negative, kernel-log text falls back to the console. Marker
 * lines are written under protocolMu, so tasks sharing a descriptor do not mix theirs.
 */
#include "internal/cmd/init/output.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/base/format.h"

namespace init {

int consoleFD = 2;
int kmsgFD = -1;
std::mutex protocolMu;

void writeString(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // An interrupted write has sent nothing, so the same bytes are tried again; a short write
    // advances past what went out.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void writeConsole(std::string_view text) { writeString(consoleFD, text); }

namespace {

std::string_view trimNewlines(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

}  // namespace

void writeKernel(std::string_view line) {
  line = trimNewlines(line);
  if (line.empty()) return;
  if (kmsgFD >= 0) {
    // One write is one kernel-log record.
    writeString(kmsgFD, "<6>" + std::string(line) + "\n");
    return;
  }
  writeConsole(std::string(line) + "\n");
}

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void writeStage(Clock::time_point start, std::string_view stage) {
  std::string line = base::Sprintf("velk-init: +%dms %s", millisSince(start), stage);
  writeKernel(line);
  writeConsole(line + "\n");
}

void writeProtocolLineTo(int fd, std::string_view line) {
  // Trailing newlines become exactly one: "ready\n\n" goes out as "ready\n".
  std::string whole(trimNewlines(line));
  whole += '\n';
  std::lock_guard lk(protocolMu);
  // The lock spans all retries, so a short write cannot let another marker line in between.
  writeString(fd, whole);
}

void writeProtocolLine(std::string_view line) { writeProtocolLineTo(consoleFD, line); }

}  // namespace init
