/*
 * Prepares what surrounds a command before it starts and gathers text about it when a start fails.
 * prepareExecRoot binds init's kernel file systems below another root and returns the binds in the
 * form teardownExecRoot takes; if it fails midway it undoes its own binds first. credentialForUser
 * turns a numeric user text into ids. collectExecDiagnostics writes lookup errors into its text
 * instead of returning them. File-system work goes through System, and no state is kept between
 * calls.
 */
#include "internal/cmd/init/exec_root.h"

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace init {

// The mask drops the file type and the setuid, setgid and sticky bits: 0104755 prints as 0755.
std::string permText(uint32_t mode) { return base::Sprintf("%#o", mode & 0777); }

namespace {

// Plain binds: mounts below these (/dev/pts, /dev/shm) stay out of the root.
const char* const kBoundDirs[] = {"/proc", "/sys", "/dev", "/run", "/tmp"};

}  // namespace

base::Result<ExecRoot> prepareExecRoot(System& sys, std::string_view rootDir) {
  ExecRoot out;
  // A blank root_dir counts as none: the result has an empty root and no binds, and nothing is
  // created.
  std::string root(base::TrimASCIISpace(rootDir));
  if (root.empty()) return out;
  if (root[0] != '/') return base::Error::New("root_dir must be absolute");
  for (const char* dir : kBoundDirs) {
    // Each dir brings its own slash, so root "/srv/a" gives "/srv/a/proc".
    std::string target = root + dir;
    if (base::Error err = sys.mkdirAll(target)) {
      teardownExecRoot(sys, out.binds);
      return base::Errorf("mkdir %s: %w", target, err);
    }
    if (base::Error err = sys.bindMount(dir, target)) {
      teardownExecRoot(sys, out.binds);
      return base::Errorf("bind mount %s -> %s: %w", dir, target, err);
    }
    // Recorded only once the bind has succeeded, so a teardown never unmounts a target that was
    // not bound here.
    out.binds.push_back(target);
  }
  out.root = std::move(root);
  return out;
}

void teardownExecRoot(System& sys, const std::vector<std::string>& binds) {
  for (auto it = binds.rbegin(); it != binds.rend(); ++it) {
    base::Error ignored = sys.unmount(*it);  // a background process may still hold it
    (void)ignored;
  }
}

// Digits only, no sign or space. Empty text yields 0, which is why credentialForUser rejects empty
// parts before calling.
base::Result<uint32_t> parseUint32(std::string_view text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return base::Error::New("not numeric");
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit: v is below 2^32 before the next step, so the multiplication cannot
    // overflow 64 bits. "4294967295" passes, "4294967296" fails on its last digit.
    if (v > 0xffffffffull) return base::Error::New("out of range");
  }
  return static_cast<uint32_t>(v);
}

// Blank text gives no credential, so runChild leaves the ids alone; "0" gives a credential of
// zeros, which it does apply. Apart from "root", names are refused, not looked up.
base::Result<std::optional<Credential>> credentialForUser(std::string_view user) {
  std::string_view u = base::TrimASCIISpace(user);
  if (u.empty()) return std::optional<Credential>();
  if (u == "root" || u == "0" || u == "0:0") return std::optional<Credential>(Credential{});
  size_t colon = u.find(':');
  std::string_view userPart = u.substr(0, colon);
  if (userPart.empty()) return base::Errorf("invalid user %q", u);
  base::Result<uint32_t> uid = parseUint32(userPart);
  if (!uid) return base::Errorf("invalid uid %q", userPart);
  // Without a group the gid repeats the uid: "1000" gives 1000 and 1000, "1000:50" gives 1000 and
  // 50.
  Credential cred{*uid, *uid};
  if (colon != std::string_view::npos) {
    std::string_view groupPart = u.substr(colon + 1);
    if (groupPart.empty()) return base::Errorf("invalid gid in user %q", u);
    base::Result<uint32_t> gid = parseUint32(groupPart);
    if (!gid) return base::Errorf("invalid gid %q", groupPart);
    cred.gid = *gid;
  }
  return std::optional<Credential>(cred);
}

namespace {

void appendStat(System& sys, std::string& out, std::string_view label, const std::string& path) {
  base::Result<FileStat> st = sys.stat(path);
  if (!st) {
    out += base::Sprintf("%s: %s: %s\n", label, path, st.error().message());
    return;
  }
  out += base::Sprintf("%s: %s mode=%s%s\n", label, path, permText(st->mode), st->isDir() ? " dir=true" : "");
}

void appendFileContents(System& sys, std::string& out, const std::string& path) {
  base::Result<std::string> data = sys.readFile(path);
  if (!data) {
    out += path + ": " + data.error().message() + "\n";
    return;
  }
  out += path + ":\n" + *data;
  // Keeps the next entry on a line of its own, also after an empty file.
  if (data->empty() || data->back() != '\n') out += '\n';
}

}  // namespace

std::string collectExecDiagnostics(System& sys, const std::string& root,
                                   const std::vector<std::string>& command, const std::string& workdir) {
  std::string out;
  if (!root.empty()) appendStat(sys, out, "root_dir", root);
  if (!command.empty()) {
    appendStat(sys, out, "argv0", command[0]);
    // With root "/srv/a", "/bin/sh" is also looked up as "/srv/a/bin/sh", the file the child would
    // execute after its chroot.
    if (!root.empty() && command[0].starts_with('/')) appendStat(sys, out, "argv0@root", root + command[0]);
  }
  if (!workdir.empty()) {
    appendStat(sys, out, "workdir", workdir);
    if (!root.empty() && workdir.starts_with('/')) appendStat(sys, out, "workdir@root", root + workdir);
  }
  const std::string emulator = "/run/velk/qemu-x86_64";
  base::Result<FileStat> st = sys.stat(emulator);
  if (!st) {
    out += emulator + ": " + st.error().message() + "\n";
  } else {
    out += emulator + " mode: " + permText(st->mode) + "\n";
  }
  appendFileContents(sys, out, "/proc/sys/fs/binfmt_misc/status");
  appendFileContents(sys, out, "/proc/sys/fs/binfmt_misc/qemu-x86_64");
  return out;
}

}  // namespace init
