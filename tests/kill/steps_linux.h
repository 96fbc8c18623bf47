// Runs work in a child process whose every open for writing and every rename
// waits on this process, which lets it go on or kills it with SIGKILL at one
// chosen step: before the step, or just after it (the step is then taken here
// on the child's behalf). A crash at each point of a write, with no timing in
// it. Linux x86-64 only (a seccomp user-notification filter).
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace killtest {

struct Step {
  bool rename = false;  // else an open for writing
  std::string path;     // what is opened, or renamed
  std::string to;       // where it is renamed to
  int flags = 0;        // open flags, or renameat2 flags
  int mode = 0;
};

enum class Cut { None, Before, After };

namespace steps_internal {

constexpr int kWriteFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;

inline int installFilter() {
  const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  const sock_filter notify = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
  auto args = [](int i) { return static_cast<uint32_t>(offsetof(seccomp_data, args) + i * sizeof(uint64_t)); };
  std::vector<sock_filter> f = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      allow,
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rename, 0, 1),
      notify,
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat, 0, 1),
      notify,
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 1),
      notify,
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_creat, 0, 1),
      notify,
      // open(path, flags): flags in args[1]; openat(dir, path, flags): args[2].
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, args(1)),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kWriteFlags, 0, 1),
      notify,
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, args(2)),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kWriteFlags, 0, 1),
      notify,
      allow,
  };
  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
}

// One byte carrying one descriptor.
struct fdMessage {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  fdMessage() {
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = buf;
    m.msg_controllen = sizeof(buf);
  }
  fdMessage(const fdMessage&) = delete;
};

inline bool sendFD(int sock, int fd) {
  fdMessage msg;
  cmsghdr* c = CMSG_FIRSTHDR(&msg.m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  return ::sendmsg(sock, &msg.m, 0) == 1;
}

inline int receiveFD(int sock) {
  fdMessage msg;
  if (::recvmsg(sock, &msg.m, 0) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&msg.m);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  return fd;
}

// A NUL-ended string of the child's at addr.
inline std::string readString(int mem, uint64_t addr) {
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::pread(mem, buf, sizeof(buf), static_cast<off_t>(addr + out.size()));
    if (n <= 0) return out;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\0') return out;
      out += buf[i];
    }
  }
}

inline std::string readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// path as the child named it relative to dirfd, made absolute.
inline std::string absolute(pid_t pid, int64_t dirfd, const std::string& path) {
  if (path.starts_with("/")) return path;
  std::string proc = "/proc/" + std::to_string(pid);
  std::string base = static_cast<int>(dirfd) == AT_FDCWD ? readLink(proc + "/cwd")
                                                        : readLink(proc + "/fd/" + std::to_string(dirfd));
  return base + "/" + path;
}

inline Step decode(pid_t pid, int mem, const seccomp_data& d) {
  Step s;
  auto str = [&](int i) { return readString(mem, d.args[i]); };
  auto dirfd = [&](int i) { return static_cast<int64_t>(static_cast<int32_t>(d.args[i])); };
  switch (d.nr) {
    case SYS_rename:
      s.rename = true;
      s.path = absolute(pid, AT_FDCWD, str(0));
      s.to = absolute(pid, AT_FDCWD, str(1));
      break;
    case SYS_renameat:
    case SYS_renameat2:
      s.rename = true;
      s.path = absolute(pid, dirfd(0), str(1));
      s.to = absolute(pid, dirfd(2), str(3));
      s.flags = d.nr == SYS_renameat2 ? static_cast<int>(d.args[4]) : 0;
      break;
    case SYS_creat:
      s.path = absolute(pid, AT_FDCWD, str(0));
      s.flags = O_CREAT | O_WRONLY | O_TRUNC;
      s.mode = static_cast<int>(d.args[1]);
      break;
    case SYS_open:
      s.path = absolute(pid, AT_FDCWD, str(0));
      s.flags = static_cast<int>(d.args[1]);
      s.mode = static_cast<int>(d.args[2]);
      break;
    default:  // openat
      s.path = absolute(pid, dirfd(0), str(1));
      s.flags = static_cast<int>(d.args[2]);
      s.mode = static_cast<int>(d.args[3]);
      break;
  }
  return s;
}

// The step done here, as the child would have done it.
inline void take(const Step& s) {
  if (s.rename) {
    (void)::syscall(SYS_renameat2, AT_FDCWD, s.path.c_str(), AT_FDCWD, s.to.c_str(), s.flags);
    return;
  }
  int fd = ::open(s.path.c_str(), s.flags | O_CLOEXEC, s.mode);
  if (fd >= 0) ::close(fd);
}

}  // namespace steps_internal

// True when cut chose a step before work ended; the child is then dead.
// Every step goes through cut, in the order the child takes them.
inline bool killAtStep(const std::function<void()>& work, const std::function<Cut(const Step&)>& cut) {
  namespace si = steps_internal;
  int socks[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(socks[0]);
    int listener = si::installFilter();
    if (listener < 0 || !si::sendFD(socks[1], listener)) ::_exit(111);
    ::close(listener);
    ::close(socks[1]);
    work();
    ::_exit(0);
  }
  ::close(socks[1]);
  int listener = si::receiveFD(socks[0]);
  ::close(socks[0]);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  seccomp_notif_sizes sizes{};
  ::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes);
  std::vector<char> reqBuf(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<char> respBuf(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  bool killed = false;
  while (listener >= 0 && pidfd >= 0 && mem >= 0) {
    pollfd p[2] = {{listener, POLLIN, 0}, {pidfd, POLLIN, 0}};
    // Only a hang detector: each step comes as soon as the child takes it.
    if (::poll(p, 2, 120000) <= 0 || (p[1].revents & POLLIN) != 0) break;
    std::fill(reqBuf.begin(), reqBuf.end(), 0);
    auto* req = reinterpret_cast<seccomp_notif*>(reqBuf.data());
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) continue;
    Step step = si::decode(pid, mem, req->data);
    Cut c = cut(step);
    if (c != Cut::None) {
      if (c == Cut::After) si::take(step);
      killed = true;
      break;
    }
    std::fill(respBuf.begin(), respBuf.end(), 0);
    auto* resp = reinterpret_cast<seccomp_notif_resp*>(respBuf.data());
    resp->id = req->id;
    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {listener, pidfd, mem}) {
    if (fd >= 0) ::close(fd);
  }
  if (!killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    std::fprintf(stderr, "killAtStep: the child ended with status %d\n", status);
  }
  return killed;
}

}  // namespace killtest
