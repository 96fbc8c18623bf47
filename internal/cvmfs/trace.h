// The request trace: one JSON object per line, a "start" and a "done" event
// for every operation and request, numbered from one counter per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/cvmfs/cvmfs.h"

namespace cvmfs {

struct traceEvent {
  std::string Time;
  uint64_t ID = 0;
  std::string Event;
  std::string Op;
  std::string Target;
  std::string URL;
  std::string CachePath;
  int64_t Bytes = 0;
  int64_t StatusCode = 0;
  double DurationMS = 0;
  std::string Error;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::json::Always;
    using base::json::Omit;
    v("time", s.Time, Always);
    v("id", s.ID, Always);
    v("event", s.Event, Always);
    v("op", s.Op, Always);
    v("target", s.Target, Omit);
    v("url", s.URL, Omit);
    v("cache_path", s.CachePath, Omit);
    v("bytes", s.Bytes, Omit);
    v("status_code", s.StatusCode, Omit);
    v("duration_ms", s.DurationMS, Omit);
    v("error", s.Error, Omit);
  }
};

// A started pair; id 0 when tracing was off.
struct traceToken {
  uint64_t id = 0;
  std::chrono::steady_clock::time_point start;
};

std::string tracePath(const Client& c);
traceToken traceStart(const Client& c, std::string_view op, std::string_view target,
                      std::string_view url, std::string_view cachePath);
void traceDone(const Client& c, const traceToken& tok, std::string_view op,
               std::string_view target, std::string_view url, std::string_view cachePath,
               int64_t bytes, int64_t statusCode, const base::Error& err);
void writeTrace(const Client& c, const traceEvent& ev);

// RFC 3339 in UTC with the fraction's trailing zeros removed.
std::string formatTraceTime(std::chrono::system_clock::time_point t);

}  // namespace cvmfs
