#include "internal/cvmfs/trace.h"

#include <atomic>
#include <cstdio>
#include <memory>

#include "internal/base/text.h"
#include "internal/hostfile/hostfile.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/settings/settings.h"

namespace cvmfs {

namespace {

std::atomic<uint64_t> traceID{0};

}  // namespace

std::string formatTraceTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  auto day = floor<days>(sys_time<nanoseconds>(ns));
  year_month_day ymd{day};
  auto inDay = ns - duration_cast<nanoseconds>(day.time_since_epoch());
  int64_t secs = duration_cast<seconds>(inDay).count();
  int64_t frac = (inDay - seconds(secs)).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  std::string out = buf;
  if (frac > 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::string tracePath(const Client& c) {
  std::string_view p = base::TrimSpace(c.TraceLogPath);
  if (!p.empty()) return std::string(p);
  if (std::string e = settings::CVMFSLog(); !e.empty()) return e;
  std::string_view root = base::TrimSpace(c.CacheDir);
  if (!root.empty()) return hostfile::Join(root, "requests.log");
  return "";
}

namespace {

// The trace file stays open on a thread from the start of its outermost pair
// to that pair's done event, so an operation's lines cost one open between
// them instead of one each; every line is still a single append.
struct threadTrace {
  int depth = 0;       // pairs started and not yet done on this thread
  uint64_t outer = 0;  // the outermost of them, whose end closes the file
  std::string path;
  std::unique_ptr<hostfile::File> file;
};
thread_local threadTrace current;

void appendLine(const std::string& path, const traceEvent& ev) {
  base::Result<std::string> line = base::json::Marshal(ev);
  if (!line) return;
  *line += '\n';
  if (!current.file || current.path != path) {
    current.file.reset();
    // The directory is made only when the file cannot be opened without it.
    base::Result<std::unique_ptr<hostfile::File>> f = hostfile::OpenWrite(path, true);
    if (!f) {
      if (hostfile::MkdirAll(hostfile::Dir(path))) return;
      f = hostfile::OpenWrite(path, true);
    }
    if (!f) return;
    current.file = std::move(*f);
    current.path = path;
  }
  (void)current.file->Write(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(line->data()), line->size()));
}

void endLine() {
  if (current.depth > 0) return;
  if (current.file) (void)current.file->Close();
  current.file.reset();
}

}  // namespace

void writeTrace(const Client& c, const traceEvent& ev) {
  std::string path = tracePath(c);
  if (path.empty()) return;
  appendLine(path, ev);
  endLine();
}

traceToken traceStart(const Client& c, std::string_view op, std::string_view target,
                      std::string_view url, std::string_view cachePath) {
  std::string path = tracePath(c);
  if (path.empty()) return {};
  traceToken tok;
  tok.id = ++traceID;
  tok.start = std::chrono::steady_clock::now();
  traceEvent ev;
  ev.Time = formatTraceTime(std::chrono::system_clock::now());
  ev.ID = tok.id;
  ev.Event = "start";
  ev.Op = op;
  ev.Target = target;
  ev.URL = url;
  ev.CachePath = cachePath;
  if (current.depth++ == 0) current.outer = tok.id;
  appendLine(path, ev);
  return tok;
}

void traceDone(const Client& c, const traceToken& tok, std::string_view op,
               std::string_view target, std::string_view url, std::string_view cachePath,
               int64_t bytes, int64_t statusCode, const base::Error& err) {
  if (tok.id == 0) return;
  // A nested pair left without its end cannot keep the file open past
  // the pair around it.
  if (tok.id == current.outer) {
    current.depth = 0;
  } else if (current.depth > 0) {
    current.depth--;
  }
  std::string path = tracePath(c);
  if (path.empty()) {
    endLine();
    return;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - tok.start);
  traceEvent ev;
  ev.Time = formatTraceTime(std::chrono::system_clock::now());
  ev.ID = tok.id;
  ev.Event = "done";
  ev.Op = op;
  ev.Target = target;
  ev.URL = url;
  ev.CachePath = cachePath;
  ev.Bytes = bytes;
  ev.StatusCode = statusCode;
  ev.DurationMS = static_cast<double>(elapsed.count()) / 1000.0;
  if (err) ev.Error = err.message();
  appendLine(path, ev);
  endLine();
}

}  // namespace cvmfs
