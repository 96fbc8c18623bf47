// cvmfs-tool [--cache DIR] (ls|cat|range OFF LEN|walk|roothash) TARGET
//
// Drives the CVMFS client from the command line: ls and walk print entries
// as JSON lines, cat and range write the raw bytes, roothash the hash.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/cvmfs/cvmfs.h"

namespace {

// Returns the exit status as well as printing, so main can end with "return usage()". Status 2
// marks a bad command line; fail gives 1 for an operation that did not succeed.
int usage() {
  std::fprintf(stderr,
               "usage: cvmfs-tool [--cache DIR] (ls|cat|range OFF LEN|walk|roothash) TARGET\n");
  return 2;
}

int fail(const base::Error& err) {
  std::fprintf(stderr, "cvmfs-tool: %s\n", err.message().c_str());
  return 1;
}

void writeOut(std::span<const uint8_t> data) {
  std::fwrite(data.data(), 1, data.size(), stdout);
}

void printLine(const std::string& json) {
  std::fwrite(json.data(), 1, json.size(), stdout);
  std::fputc('\n', stdout);
}

// The sink for cat. Write can report only success or an error, not a partial count, so a short
// fwrite becomes an error.
struct stdoutWriter final : cvmfs::Writer {
  base::Error Write(std::span<const uint8_t> data) override {
    if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size()) {
      return base::Error::New("write standard output failed");
    }
    return base::Error();
  }
};

// Accepts text only if strtoll consumes all of it: "12" gives 12, while "12k" stops at the k and
// is refused. On failure *out is left untouched.
bool parseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoll needs a terminating NUL, which a string_view does not promise, hence the copy.
  std::string text(s);
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == nullptr || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::unique_ptr<cvmfs::Client> client = cvmfs::NewClient();
  // Recognised only in front of the command, then erased so that args[0] is the command: "--cache
  // D ls T" becomes "ls T". A lone "--cache" stays and ends in usage.
  if (args.size() >= 2 && args[0] == "--cache") {
    client->CacheDir = std::string(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  const std::string_view cmd = args[0];

  // Handled before the two-argument check below because it takes four. The size test comes first,
  // so args[1] to args[3] exist when read.
  if (cmd == "range") {
    int64_t off = 0, len = 0;
    if (args.size() != 4 || !parseInt(args[1], &off) || !parseInt(args[2], &len)) return usage();
    base::Result<cvmfs::RangeResult> r = client->ReadFileRange(args[3], off, len);
    if (!r) return fail(r.error());
    writeOut(r->Data);
    return 0;
  }
  if (args.size() != 2) return usage();
  const std::string_view target = args[1];

  if (cmd == "ls") {
    base::Result<std::vector<cvmfs::DirEntry>> entries = client->ReadDir(target);
    if (!entries) return fail(entries.error());
    for (const cvmfs::DirEntry& e : *entries) {
      std::string out;
      base::json::Writer w(out);
      w.BeginObject();
      w.Key("name");
      w.String(e.Name);
      w.Key("mode");
      w.Uint(e.Mode);
      w.Key("size");
      w.Int(e.Size);
      w.Key("mtime");
      w.Int(e.ModTime.Sec);
      w.Key("mtime_ns");
      w.Uint(e.ModTime.Nsec);
      w.EndObject();
      printLine(out);
    }
    return 0;
  }
  if (cmd == "walk") {
    // Entries are printed from the callback, so lines may already be on standard output when an
    // error gives status 1; ls prints nothing until it has the whole list.
    base::Error err = client->Walk(target, [](const cvmfs::WalkEntry& e) {
      std::string out;
      base::json::Writer w(out);
      w.BeginObject();
      w.Key("path");
      w.String(e.Path);
      w.Key("mode");
      w.Uint(e.Mode);
      w.Key("size");
      w.Int(e.Size);
      w.Key("mtime");
      w.Int(e.ModTime.Sec);
      w.Key("mtime_ns");
      w.Uint(e.ModTime.Nsec);
      w.Key("uid");
      w.Uint(e.UID);
      w.Key("gid");
      w.Uint(e.GID);
      // The key is left out for an empty target, so readers of the output must treat it as
      // optional.
      if (!e.Symlink.empty()) {
        w.Key("symlink");
        w.String(e.Symlink);
      }
      w.EndObject();
      printLine(out);
      return base::Error();
    });
    if (err) return fail(err);
    return 0;
  }
  if (cmd == "cat") {
    stdoutWriter w;
    cvmfs::WriteResult r = client->WriteFileTo(target, w);
    if (r.Err) return fail(r.Err);
    return 0;
  }
  if (cmd == "roothash") {
    base::Result<std::string> h = client->ManifestRootHash(target);
    if (!h) return fail(h.error());
    printLine(*h);
    return 0;
  }
  // Reached by an unknown command that has exactly one argument.
  return usage();
}
