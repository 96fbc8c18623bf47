// fuse-serve --mount DIR (--passthrough HOSTDIR | --image HOSTDIR |
//            --namespace ROOTHOSTDIR [--share GUESTPATH=HOSTDIR[:ro]]... |
//            --sif FILE | --squashfs FILE)
//            [--cache strict|normal|aggressive] [--writeback]
//
// Serves one of the virtio-fs backends on the host through /dev/fuse, so that
// real tools can be run against the FUSE server the guest talks to. Every
// request the kernel sends goes to the server unchanged and its reply goes
// back unchanged. Prints "ready" once the mount is up and stays in
// the foreground until the mount goes away or SIGINT/SIGTERM arrives, which
// unmounts it. A device error is printed and answered with EIO, as the
// device's worker answers it.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/le.h"
#include "internal/hostfile/hostfile.h"
#include "internal/imagefs/imagefs.h"
#include "internal/simg/tree.h"
#include "internal/virtio/fuse_server.h"
#include "internal/virtio/image_fs.h"
#include "internal/virtio/mounted_fs.h"
#include "internal/virtio/passthrough.h"

namespace {

// One reader, as the device in a VM dispatches one request at a time; more
// readers only add thread hand-offs per request (a walk of 81,000 nodes
// took twice as long with four).
constexpr int readerThreads = 1;
// The kernel refuses reads shorter than the largest WRITE request it may
// send: headers plus the max write INIT answers (128 KiB).
constexpr size_t readBufferSize = 256 << 10;

// A first touch of a fresh page costs a machine under a hypervisor an exit
// to it (about 14 us each on ours, against under 1 us a page when many are
// populated in one call), and a walk of a large image grows the heap by
// megabytes of directory state. So the heap keeps a populated reserve at its
// top, grown a step at a time, and memory once grown stays.
constexpr size_t heapStep = 1 << 20;
constexpr size_t heapReserve = 2 * heapStep;

void setHeapPolicy() {
  // Blocks the size of a reply or a listing come from the heap too, rather
  // than from mappings of their own that would fault in page by page.
  mallopt(M_MMAP_THRESHOLD, 8 * heapStep);
  mallopt(M_TOP_PAD, heapStep);
  mallopt(M_TRIM_THRESHOLD, 16 * heapStep);
}

// Called by the one reader before each request: once the heap has grown, it
// grows it on to hold the reserve free and populates what is new.
void populateHeapGrowth() {
  static uintptr_t populated = 0;
  auto end = [] { return reinterpret_cast<uintptr_t>(::sbrk(0)); };
  if (populated == 0 || end() < populated) populated = end();
  if (end() == populated) return;
  // Taken from the top when the top holds it, else the heap grows by it.
  void* volatile reserve = std::malloc(heapReserve);  // volatile: kept by the compiler
  std::free(reserve);
  const uintptr_t from = populated & ~uintptr_t{4095};
  ::madvise(reinterpret_cast<void*>(from), end() - from, MADV_POPULATE_WRITE);
  populated = end();
}

struct options {
  std::string mount;
  std::string kind;  // "passthrough", "image", "namespace", "sif" or "squashfs"
  std::string source;
  std::vector<std::string> shares;
  std::string cache;
  bool writeback = false;
};

int usage() {
  std::fprintf(stderr,
               "usage: fuse-serve --mount DIR (--passthrough HOSTDIR | --image HOSTDIR |\n"
               "         --namespace ROOTHOSTDIR [--share GUESTPATH=HOSTDIR[:ro]]... |\n"
               "         --sif FILE | --squashfs FILE)\n"
               "         [--cache strict|normal|aggressive] [--writeback]\n");
  return 2;
}

// False on a malformed command line.
bool parseArgs(int argc, char** argv, options* o) {
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--writeback") {
      o->writeback = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--mount") {
      o->mount = v;
    } else if (a == "--passthrough" || a == "--image" || a == "--namespace" || a == "--sif" ||
               a == "--squashfs") {
      if (!o->kind.empty()) return false;
      o->kind = std::string(a.substr(2));
      o->source = v;
    } else if (a == "--share") {
      o->shares.push_back(v);
    } else if (a == "--cache") {
      if (v != "strict" && v != "normal" && v != "aggressive") return false;
      o->cache = v;
    } else {
      return false;
    }
  }
  if (!o->shares.empty() && o->kind != "namespace") return false;
  return !o->mount.empty() && !o->kind.empty() && !o->source.empty();
}

// A host folder seen as an image tree and served copy-on-write.
std::shared_ptr<virtio::FSBackend> imageOverHost(const std::string& dir) {
  imagefs::Overlay overlay = imagefs::NewOverlay(imagefs::NewHostFS(dir, nullptr));
  return virtio::NewImageFS(overlay.Root(), dir);
}

base::Result<virtio::ShareMount> parseShare(std::string_view arg) {
  size_t eq = arg.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == arg.size()) {
    return base::Errorf("share %q: want GUESTPATH=HOSTDIR[:ro]", arg);
  }
  std::string host(arg.substr(eq + 1));
  bool writable = true;
  if (host.size() > 3 && host.ends_with(":ro")) {
    host.resize(host.size() - 3);
    writable = false;
  }
  return virtio::ShareMount{std::string(arg.substr(0, eq)), virtio::NewPassthroughFS(host, nullptr),
                            writable};
}

base::Result<std::shared_ptr<virtio::FSBackend>> makeBackend(const options& o) {
  if (o.kind == "passthrough") return virtio::NewPassthroughFS(o.source, nullptr);
  if (o.kind == "image") return imageOverHost(o.source);
  if (o.kind == "namespace") {
    std::vector<virtio::ShareMount> shares;
    for (const std::string& s : o.shares) {
      auto share = parseShare(s);
      if (!share) return share.error();
      shares.push_back(std::move(*share));
    }
    return std::shared_ptr<virtio::FSBackend>(
        virtio::NewMountedFS(imageOverHost(o.source), std::move(shares)));
  }
  auto tree = simg::OpenImageTree(o.source);
  if (!tree) return base::Errorf("open image %s: %w", o.source, tree.error());
  return virtio::NewImageFS(tree->Root, hostfile::Dir(o.source));
}

// What the readers share with the main thread.
struct serveState {
  std::mutex mu;
  std::condition_variable cv;
  int live = 0;
  int exitCode = 0;
};

void reader(int fd, virtio::FUSEServer* server, serveState* st) {
  // Not zeroed: pages the requests never reach stay untouched.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[readBufferSize]);
  for (;;) {
    // Between a reply and the next request, while the guest side runs.
    populateHeapGrowth();
    ssize_t n = ::read(fd, buf.get(), readBufferSize);
    if (n < 0) {
      // ENOENT: the request was interrupted before it was read.
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
      if (errno != ENODEV) {  // ENODEV: unmounted, the normal end
        std::fprintf(stderr, "fuse-serve: read /dev/fuse: %s\n", std::strerror(errno));
        std::lock_guard lock(st->mu);
        st->exitCode = 1;
      }
      break;
    }
    std::span<const uint8_t> req(buf.get(), static_cast<size_t>(n));
    virtio::FUSEResult res = server->Dispatch(req);
    uint32_t opcode = req.size() >= 8 ? base::GetLE<uint32_t>(req, 4) : 0;
    // /dev/fuse rejects any reply to the forget requests.
    if (virtio::fuseOpcodeHasNoReply(opcode)) continue;
    std::vector<uint8_t> reply;
    if (res.Err) {
      uint64_t unique = req.size() >= 16 ? base::GetLE<uint64_t>(req, 8) : 0;
      std::fprintf(stderr, "fuse-serve: device error: opcode=%u unique=%llu: %s\n", opcode,
                   static_cast<unsigned long long>(unique), res.Err.message().c_str());
      reply = virtio::fuseErrorReply(unique, -virtio::kLinuxEIO);
    } else if (res.Reply) {
      reply = std::move(*res.Reply);
    } else {
      continue;
    }
    // ENOENT: the kernel gave up on the request meanwhile.
    if (::write(fd, reply.data(), reply.size()) < 0 && errno != ENOENT) {
      if (errno == ENODEV) break;
      std::fprintf(stderr, "fuse-serve: write /dev/fuse: opcode=%u: %s\n", opcode,
                   std::strerror(errno));
    }
  }
  std::lock_guard lock(st->mu);
  st->live--;
  st->cv.notify_all();
}

int serve(const options& o) {
  auto backend = makeBackend(o);
  if (!backend) {
    std::fprintf(stderr, "fuse-serve: %s\n", backend.error().message().c_str());
    return 1;
  }
  virtio::FUSEServer server(*backend, {virtio::resolveFSCachePolicy(o.cache), o.writeback, {}});
  // As on the VM: a missing operation is a fault worth seeing, not an errno.
  server.Strict = true;

  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "fuse-serve: open /dev/fuse: %s\n", std::strerror(errno));
    return 1;
  }
  std::string data = base::Sprintf(
      "fd=%d,rootmode=40000,user_id=0,group_id=0,default_permissions,allow_other", fd);
  if (::mount("fuse-serve", o.mount.c_str(), "fuse.fuse-serve", MS_NOSUID | MS_NODEV,
              data.c_str()) != 0) {
    std::fprintf(stderr, "fuse-serve: mount %s: %s\n", o.mount.c_str(), std::strerror(errno));
    ::close(fd);
    return 1;
  }

  // Only the main thread takes the two signals, so that readers never see them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  serveState st;
  std::vector<std::thread> readers;
  st.live = readerThreads;
  for (int i = 0; i < readerThreads; i++) readers.emplace_back(reader, fd, &server, &st);
  std::printf("ready\n");
  std::fflush(stdout);

  bool signaled = false;
  for (;;) {
    timespec tick{0, 100'000'000};
    if (::sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
      signaled = true;
      break;
    }
    std::lock_guard lock(st.mu);
    if (st.live < readerThreads) break;  // unmounted, or a reader failed
  }
  int code;
  {
    std::lock_guard lock(st.mu);
    code = st.exitCode;
  }
  if (signaled || code != 0) {
    // EINVAL: someone unmounted it first.
    if (::umount2(o.mount.c_str(), MNT_DETACH) != 0 && errno != EINVAL) {
      std::fprintf(stderr, "fuse-serve: unmount %s: %s\n", o.mount.c_str(), std::strerror(errno));
      code = 1;
    }
  }
  bool ended;
  {
    // After a lazy unmount the connection ends once the last open file under
    // it is closed; do not wait on a process that keeps one open.
    std::unique_lock lock(st.mu);
    ended = st.cv.wait_for(lock, std::chrono::seconds(5), [&] { return st.live == 0; });
    if (st.exitCode != 0) code = st.exitCode;
  }
  if (!ended) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  for (std::thread& t : readers) t.join();
  ::close(fd);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parseArgs(argc, argv, &o)) return usage();
  // The reader's allocations go to the main heap: an arena of its own would
  // grow a page run at a time, one mprotect each (over a thousand for a walk
  // of a large image), where the main heap grows with room to spare.
  mallopt(M_ARENA_MAX, 1);
  setHeapPolicy();
  return serve(o);
}
