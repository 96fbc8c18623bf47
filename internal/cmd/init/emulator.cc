/*
 * Copies files and links into a staging tree, registers an x86-64 emulator with the kernel, and
 * brings up one network interface. The three jobs keep no state in memory between them; the copy
 * and binfmt steps share only the emulator's path. The copy code calls the host's file functions
 * directly for the data, while the binfmt and network code reaches files and mounts through the
 * System it is given. Network settings are first completed with defaults, then turned into a list
 * of ip commands, which a Runner executes in order. Errors are returned wrapped with the step that
 * failed, and a failed step is not rolled back.
 */
#include "internal/cmd/init/emulator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/base/owned_fd_linux.h"
#include "internal/cmd/init/exec_root.h"
#include "internal/cmd/init/process.h"

namespace init {

namespace {

const char kEmulator[] = "/run/velk/qemu-x86_64";

// Gives "/a" for "/a/b", "/" for "/a" and "." for a bare name, so the result is never empty and
// can be passed to mkdirAll as it is.
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Must be called before anything else that can change errno.
base::Error errnoError() { return base::Error::FromErrno(errno); }

base::Error copyFile(const std::string& source, const std::string& destination, mode_t perm) {
  base::OwnedFD in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return base::Errorf("open %s: %w", source, pathErrno("open", source, errno));
  // The mode counts only when the file is created, and the umask still applies; an existing file
  // is truncated and keeps its own mode.
  base::OwnedFD out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
  if (!out) return base::Errorf("create %s: %w", destination, pathErrno("open", destination, errno));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    base::Error err;
    if (n < 0) err = pathErrno("read", source, errno);
    // A write may take only part of the buffer: if 65536 bytes were read and 40000 written, the
    // next pass sends the remaining 25536 from offset 40000.
    for (ssize_t off = 0; !err && off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      // A write that takes nothing becomes EIO, as errno is not set then and retrying could loop
      // forever.
      if (w <= 0) err = pathErrno("write", destination, w < 0 ? errno : EIO);
      if (w > 0) off += w;
    }
    if (err) return base::Errorf("copy %s to %s: %w", source, destination, err);
    if (n == 0) break;
  }
  // Closed explicitly because some file systems report a failed write only at close; the
  // destructor could not return that error.
  if (base::Error err = out.close()) {
    return base::Errorf("close %s: %w", destination, pathErrno("close", destination, err.Errno()));
  }
  return base::Error();
}

}  // namespace

base::Result<std::string> readLinkTarget(const std::string& path, size_t size) {
  // A size of 0 is raised to 1, since doubling 0 would never grow the buffer.
  for (size = std::max<size_t>(size, 1);; size *= 2) {
    std::string target(size, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), size);
    if (n < 0) return errnoError();
    // Strictly less, because a full buffer may hold a cut-off target. A 10-byte target read from
    // size 5 is tried with 5, 10 and then 20 bytes.
    if (static_cast<size_t>(n) < size) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
  }
}

base::Error copyPath(const std::string& source, const std::string& destination) {
  std::string parent = parentOf(destination);
  if (base::Error err = hostSystem().mkdirAll(parent)) return base::Errorf("mkdir %s: %w", parent, err);
  struct stat st;
  // lstat does not follow a link, so a link is recreated as a link with the same target text; a
  // relative target then resolves from the new place.
  if (::lstat(source.c_str(), &st) != 0) return base::Errorf("stat %s: %w", source, pathErrno("lstat", source, errno));
  if (S_ISLNK(st.st_mode)) {
    base::Result<std::string> target = readLinkTarget(source);
    if (!target) return base::Errorf("readlink %s: %w", source, target.error());
    ::unlink(destination.c_str());  // a stale copy is replaced
    if (::symlink(target->c_str(), destination.c_str()) != 0) {
      return base::Errorf("symlink %s: %w", destination, errnoError());
    }
    return base::Error();
  }
  // Keeps the permission bits only: a mode of 04755 is passed on as 0755.
  return copyFile(source, destination, st.st_mode & 0777);
}

// Every path is absolute, so appending it to the prefix keeps its layout, as in
// /run/velk-precopy/bin/busybox. The first failure stops the loop, and a missing source counts as
// one.
base::Error precopyAMD64Root() {
  for (const char* path : {kEmulator, "/bin/busybox", "/lib/ld-musl-x86_64.so.1", "/lib/libc.musl-x86_64.so.1"}) {
    if (base::Error err = copyPath(path, std::string("/run/velk-precopy") + path)) return err;
  }
  return base::Error();
}

// Fields are name, type, offset, magic, mask, interpreter and flags, separated by colons; the
// empty offset means 0. The F flag makes the kernel open the interpreter at registration, so it
// stays usable where the path cannot be reached, such as under another root.
std::string binfmtRegistration() {
  static const uint8_t magic[20] = {0x7f, 0x45, 0x4c, 0x46, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00,
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x3e, 0x00};
  static const uint8_t mask[20] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xfe, 0x00, 0xff, 0xff,
                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff};
  auto escaped = [](const uint8_t* bytes, bool keepLetters) {
    std::string out;
    for (int i = 0; i < 20; ++i) {
      if (keepLetters && i >= 1 && i <= 3) {
        out += static_cast<char>(bytes[i]);
      } else {
        out += base::Sprintf("\\x%02x", bytes[i]);
      }
    }
    return out;
  };
  return ":qemu-x86_64:M::" + escaped(magic, true) + ":" + escaped(mask, false) + ":" + kEmulator + ":OCF";
}

// Can be repeated: an absent emulator, a mounted file system and an existing entry are all
// accepted.
base::Error configureBinfmt(System& sys) {
  if (base::Result<FileStat> st = sys.stat(kEmulator); !st) {
    if (st.error().Errno() == ENOENT) return base::Error();
    return st.error();
  }
  const std::string dir = "/proc/sys/fs/binfmt_misc";
  if (base::Error err = sys.mkdirAll(dir)) return base::Errorf("mkdir binfmt_misc: %w", err);
  // EBUSY means that it is mounted there already.
  if (base::Error err = sys.mount("binfmt_misc", dir, "binfmt_misc", ""); err && err.Errno() != EBUSY) {
    return base::Errorf("mount binfmt_misc: %w", err);
  }
  const std::string entry = dir + "/qemu-x86_64";
  base::Result<FileStat> existing = sys.stat(entry);
  if (existing) return base::Error();
  if (existing.error().Errno() != ENOENT) return base::Errorf("stat qemu-x86_64 registration: %w", existing.error());
  if (base::Error err = sys.writeFile(dir + "/register", binfmtRegistration())) {
    return base::Errorf("register qemu-x86_64: %w", err);
  }
  if (base::Result<FileStat> st = sys.stat(entry); !st) {
    return base::Errorf("verify qemu-x86_64 registration: %w", st.error());
  }
  return base::Error();
}

NetworkSettings networkDefaults(NetworkSettings n) {
  n.Interface = std::string(base::TrimASCIISpace(n.Interface));
  n.Address = std::string(base::TrimASCIISpace(n.Address));
  n.Gateway = std::string(base::TrimASCIISpace(n.Gateway));
  n.DNS = std::string(base::TrimASCIISpace(n.DNS));
  if (n.Interface.empty()) n.Interface = "eth0";
  if (n.Address.empty()) n.Address = "10.42.0.2/24";
  if (n.Gateway.empty()) n.Gateway = "10.42.0.1";
  if (n.DNS.empty()) n.DNS = n.Gateway;
  return n;
}

// Order matters: the old addresses go before the new one is added, and the gateway is normally
// reachable only once the interface is up with its address. Deleting the default route fails when
// there is none, so that step may fail.
std::vector<IPStep> ipSteps(const NetworkSettings& n) {
  return {
      {{"link", "set", "lo", "up"}, false},
      {{"link", "set", n.Interface, "up"}, false},
      {{"addr", "flush", "dev", n.Interface}, false},
      {{"addr", "add", n.Address, "dev", n.Interface}, true},
      {{"route", "del", "default"}, false},
      {{"route", "add", "default", "via", n.Gateway, "dev", n.Interface}, true},
  };
}

base::Result<std::string> findIPCommand(System& sys) {
  for (const char* path : {"/sbin/ip", "/bin/ip", "/usr/sbin/ip", "/usr/bin/ip"}) {
    // Any stat failure moves on to the next candidate; only existence is checked.
    if (sys.stat(path)) return std::string(path);
  }
  return base::Error::New("ip command not found");
}

base::Error runCommand(const std::string& path, const std::vector<std::string>& args) {
  base::Result<base::Pipe> errPipe = base::OpenPipe();
  if (!errPipe) return base::Errorf("pipe: %w", errPipe.error());
  Spawn spec;
  spec.argv.push_back(path);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stderrFD = errPipe->write.get();
  base::Result<pid_t> pid = startProcess(spec);
  errPipe->write.reset();  // so that the read below ends with the command
  std::string collected;
  base::Error failure;
  if (!pid) {
    failure = pid.error();
  } else {
    // Standard error is drained before waiting, since a command that fills the pipe would block
    // and never exit. A read error ends the draining, but the process is still waited for.
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(errPipe->read.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      collected.append(buf, static_cast<size_t>(n));
    }
    base::Result<ExitStatus> st = waitProcess(*pid);
    if (!st) {
      failure = st.error();
    } else if (st->signaled) {
      failure = base::Errorf("signal: %d", st->code);
    } else if (st->code != 0) {
      failure = base::Errorf("exit status %d", st->code);
    }
  }
  if (!failure) return base::Error();
  std::string joined;
  for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
  std::string_view detail = base::TrimASCIISpace(collected);
  // The command's own message wins; "exit status 1" and the like appear only when it printed
  // nothing but blanks.
  return base::Errorf("%s %s: %s", path, joined, detail.empty() ? failure.message() : std::string(detail));
}

base::Error configureNetwork(System& sys, const NetworkSettings& network, const Runner& run) {
  NetworkSettings n = networkDefaults(network);
  base::Result<std::string> ip = findIPCommand(sys);
  if (!ip) return ip.error();
  for (const IPStep& step : ipSteps(n)) {
    base::Error err = run(*ip, step.args);
    // Failures of optional steps are dropped; a required one ends the set-up before resolv.conf is
    // written.
    if (err && step.mustSucceed) return err;
  }
  if (base::Error err = sys.writeFile("/etc/resolv.conf", "nameserver " + n.DNS + "\n")) {
    return base::Errorf("write /etc/resolv.conf: %w", err);
  }
  return base::Error();
}

}  // namespace init
