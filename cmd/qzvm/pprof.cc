// The profiling routes below /debug/pprof/. Profiles that need a facility this
// program does not have answer 501 with a text saying so.
#include "cmd/qzvm/pprof.h"

#include <cstdlib>
#include <map>

#include "cmd/qzvm/api.h"
#include "cmd/qzvm/daemon.h"

namespace qzvm {

namespace {

// Headers are set before WriteHeader, which sends them; callers that add one of their own have to
// do so before calling this.
void writeReply(ResponseWriter& w, int status, const std::string& text, const char* type = "text/plain; charset=utf-8") {
  w.header().Set("Content-Type", type);
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(text);  // a client that went away reads nothing more
}

// The download header is set on success alone, so a failure shows as plain text and is not saved
// as a profile.
void writeProfile(ResponseWriter& w, const base::Result<std::string>& data, const std::string& name) {
  if (!data) {
    writeReply(w, 500, "Could not collect " + name + " profile: " + data.error().message() + "\n");
    return;
  }
  w.header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  writeReply(w, 200, *data, "application/octet-stream");
}

void unsupported(ResponseWriter& w, const std::string& what) {
  writeReply(w, 501, what + " is not available in this program\n");
}

using profileFunc = std::function<void(ResponseWriter&, Request&)>;

// The named profiles the index also serves.
const std::map<std::string, std::pair<std::string, profileFunc>>& namedProfiles() {
  // Built on first use and not freed, so the references stay valid for connection tasks still
  // running when the process ends. Being a map, it lists the profiles by name, from "allocs" to
  // "threads".
  static const auto* table = new std::map<std::string, std::pair<std::string, profileFunc>>{
      {"heap", {"a sample of the live heap",
                [](ResponseWriter& w, Request&) { writeProfile(w, heapProfile(), "heap"); }}},
      {"threads", {"stack traces of all threads",
                   [](ResponseWriter& w, Request&) {
                     // Stacks are text to be read in place, so they skip writeProfile and its
                     // attachment header.
                     base::Result<std::string> text = threadStacks();
                     if (!text) {
                       writeReply(w, 500, "Could not collect thread stacks: " + text.error().message() + "\n");
                       return;
                     }
                     writeReply(w, 200, *text);
                   }}},
      {"allocs", {"not available: past allocations are not recorded",
                  [](ResponseWriter& w, Request&) { unsupported(w, "an allocation profile"); }}},
      {"block", {"not available: blocking events are not recorded",
                 [](ResponseWriter& w, Request&) { unsupported(w, "a blocking profile"); }}},
      {"mutex", {"not available: lock contention is not recorded",
                 [](ResponseWriter& w, Request&) { unsupported(w, "a lock-contention profile"); }}},
      {"threadcreate", {"not available: thread creation is not recorded",
                        [](ResponseWriter& w, Request&) { unsupported(w, "a thread-creation profile"); }}},
  };
  return *table;
}

// Serves the whole subtree: the bare path gives the HTML list, and a name after it runs that
// profile from the table. "/debug/pprof/goroutine" ends here with 404, since the table has no such
// name.
void index(ResponseWriter& w, Request& req) {
  std::string name = req.rawPath.substr(std::string("/debug/pprof/").size());
  if (!name.empty()) {
    auto it = namedProfiles().find(name);
    if (it == namedProfiles().end()) {
      writeReply(w, 404, "Unknown profile\n");
      return;
    }
    it->second.second(w, req);
    return;
  }
  std::string html =
      "<html><head><title>/debug/pprof/</title></head><body>\n/debug/pprof/<br>\n<br>\n"
      "<a href=\"cmdline\">cmdline</a>: the command line of this process<br>\n"
      "<a href=\"profile?seconds=30\">profile</a>: a CPU profile (seconds= sets its length)<br>\n"
      "<a href=\"symbol\">symbol</a>: names of program addresses<br>\n"
      "<a href=\"trace\">trace</a>: not available: execution traces are not recorded<br>\n";
  // The links are relative, so they resolve below "/debug/pprof/" thanks to its trailing slash.
  // Profiles that answer 501 are listed too, with their reason.
  for (const auto& [n, entry] : namedProfiles()) {
    html += "<a href=\"" + n + "\">" + n + "</a>: " + entry.first + "<br>\n";
  }
  html += "</body></html>\n";
  writeReply(w, 200, html, "text/html; charset=utf-8");
}

// Arguments are separated by NUL bytes with none at the end, so spaces inside an argument stay
// unambiguous: "qzvm" and "serve" give 10 bytes.
void cmdline(ResponseWriter& w, const server& state) {
  std::string text;
  for (size_t i = 0; i < state.args.size(); ++i) {
    if (i) text += '\0';
    text += state.args[i];
  }
  writeReply(w, 200, text);
}

void profile(ResponseWriter& w, Request& req) {
  int64_t secs = 30;
  std::string q = req.Query("seconds");
  if (!q.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(q.c_str(), &end, 10);
    // The number has to fill the whole value: "5s" stops at the "s" and is refused, as are 0 and
    // negative values. A missing or empty value keeps the 30 seconds.
    if (end != q.c_str() + q.size() || v <= 0) {
      writeReply(w, 400, "Bad Request: invalid value for \"seconds\"\n");
      return;
    }
    secs = v;
  }
  // The handler is held for the whole duration, or until the request's context ends.
  writeProfile(w, collectCPUProfile(req.ctx, std::chrono::seconds(secs)), "profile");
}

// The count line tells the pprof tool that symbols can be looked up here; for a method other than
// POST it is the whole reply.
void symbol(ResponseWriter& w, Request& req) {
  std::string out = "num_symbols: 1\n";
  const std::string& list = req.body;
  size_t pos = 0;
  while (req.method == "POST" && pos < list.size()) {
    size_t plus = list.find('+', pos);
    std::string word = list.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
    // For "0x10+0x20" the first word ends at index 4 and pos moves to 5; the last word has no plus
    // and moves pos to the end, which stops the loop.
    pos = plus == std::string::npos ? list.size() : plus + 1;
    char* end = nullptr;
    // Base 0 takes the "0x" form as well as decimal.
    uint64_t addr = std::strtoull(word.c_str(), &end, 0);
    // An empty word, as between two pluses, or one with trailing characters is skipped without
    // failing the others.
    if (word.empty() || end != word.c_str() + word.size()) continue;
    std::string name = symbolName(addr);
    // An address without a name is left out of the reply.
    if (!name.empty()) out += base::Sprintf("%#x %s\n", addr, name);
  }
  writeReply(w, 200, out);
}

}  // namespace

// Exact routes outrank the subtree, so the index handler gets what they do not take. Errors are
// gathered and joined at the end, so one refused pattern does not keep the others from being
// registered.
base::Error registerPprofHandlers(Mux& mux, const std::shared_ptr<server>& state, bool all) {
  std::vector<base::Error> errs;
  errs.push_back(mux.Handle("GET", "/debug/pprof/", index));
  errs.push_back(mux.Handle("GET", "/debug/pprof/cmdline",
                            [state](ResponseWriter& w, Request&) { cmdline(w, *state); }));
  errs.push_back(mux.Handle("GET", "/debug/pprof/profile", profile));
  // The pprof tool posts the addresses it wants named.
  errs.push_back(mux.Handle("", "/debug/pprof/symbol", symbol));
  errs.push_back(mux.Handle("GET", "/debug/pprof/trace",
                            [](ResponseWriter& w, Request&) { unsupported(w, "an execution trace"); }));
  // This adds exact routes for the named profiles; without them the index still serves the same
  // handlers by name.
  if (all) {
    for (const auto& [name, entry] : namedProfiles()) {
      errs.push_back(mux.Handle("GET", "/debug/pprof/" + name, entry.second));
    }
  }
  return base::Join(errs);
}

}  // namespace qzvm
