// The guest's output channels: the console, the kernel log and the marker
// lines of the control protocol.
#pragma once

#include <chrono>
#include <mutex>
#include <string_view>

namespace init {

using Clock = std::chrono::steady_clock;

// Where console text goes: standard error until /dev/console is open.
extern int consoleFD;
// /dev/kmsg once open, else -1.
extern int kmsgFD;
// Serialises every marker line, whichever task writes it.
extern std::mutex protocolMu;

// Writes all of text, stopping silently at the first failed or empty write.
void writeString(int fd, std::string_view text);
void writeConsole(std::string_view text);
// One kernel-log record at information level, or a console line without the
// kernel log.
void writeKernel(std::string_view line);
// "velk-init: +%dms %s" to the kernel log and the console.
void writeStage(Clock::time_point start, std::string_view stage);
// One whole marker line on fd, under protocolMu.
void writeProtocolLineTo(int fd, std::string_view line);
void writeProtocolLine(std::string_view line);

// Whole milliseconds since start.
long long millisSince(Clock::time_point start);

}  // namespace init
