// libFuzzer target: the FUSE server, one request after another, into each of
// the three backends: the image backend over a small fixed tree, the
// namespace with two mounts (one read-only), and the passthrough over a
// fresh directory in a tmpfs that this target makes and removes. The first
// byte picks the backend; each request is an opcode, a node, a body and a
// flag for a header length that lies. Besides crashes it stops when a reply's
// header does not match the request or its own length, when an error reply
// carries a body, when a read, a listing or an attribute value is longer than
// the guest asked for, when a file written through the server does not read
// back as written, when the read-only mount lists other names than its tree,
// or when anything appears outside the passthrough's directory.
#include <linux/fuse.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/le.h"
#include "internal/hostfile/hostfile.h"
#include "internal/virtio/fuse_server.h"
#include "internal/virtio/image_fs.h"
#include "internal/virtio/mounted_fs.h"
#include "internal/virtio/passthrough.h"
#include "tests/devices/guest.h"

namespace {

const std::set<std::string> kTreeNames = {".", "..", "etc", "hello", "lnk"};

// The passthrough's world: BOX/root is served, BOX holds nothing else, and
// BOX's parent in the tmpfs nothing but BOX.
struct sandbox {
  std::string parent, box, root;
  sandbox() {
    std::string tmpl = "/dev/shm/qzvm-fuse-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) __builtin_trap();
    parent = tmpl;
    box = hostfile::Join(parent, "box");
    root = hostfile::Join(box, "root");
  }
  ~sandbox() { static_cast<void>(hostfile::RemoveAll(parent)); }
  static sandbox& get() {
    static sandbox s;
    return s;
  }
  void fill() {
    if (hostfile::RemoveAll(box) || hostfile::MkdirAll(hostfile::Join(root, "etc"))) __builtin_trap();
    auto f = hostfile::OpenWrite(hostfile::Join(root, "hello"), false);
    std::string_view text = "hello, world\n";
    if (!f || (*f)->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())) ||
        (*f)->Close()) {
      __builtin_trap();
    }
    if (hostfile::Symlink("hello", hostfile::Join(root, "lnk"))) __builtin_trap();
  }
  void checkConfined() {
    auto top = hostfile::ListDir(parent);
    auto inBox = hostfile::ListDir(box);
    if (!top || top->size() != 1 || (*top)[0] != "box") __builtin_trap();
    if (!inBox || inBox->size() != 1 || (*inBox)[0] != "root") __builtin_trap();
  }
};

class session {
 public:
  explicit session(std::shared_ptr<virtio::FSBackend> backend)
      : server_(std::move(backend), virtio::FUSEServerOptions{}) {}

  // Sends one request (header built here) and checks the reply's shape.
  std::optional<std::vector<uint8_t>> send(uint32_t opcode, uint64_t node, std::span<const uint8_t> body,
                                           bool lieAboutLength = false, uint32_t lie = 0) {
    std::vector<uint8_t> req(virtio::kFuseInHeaderSize);
    req.insert(req.end(), body.begin(), body.end());
    const uint64_t unique = ++unique_;
    base::PutLE(req.data(), lieAboutLength ? lie : static_cast<uint32_t>(req.size()));
    base::PutLE(req.data() + 4, opcode);
    base::PutLE(req.data() + 8, unique);
    base::PutLE(req.data() + 16, node);
    virtio::FUSEResult res = server_.Dispatch(req);
    if (res.Err || !res.Reply) return std::nullopt;
    const std::vector<uint8_t>& out = *res.Reply;
    if (out.size() < virtio::kFuseOutHeaderSize) __builtin_trap();
    const uint32_t len = base::GetLE<uint32_t>(out, 0);
    const auto error = static_cast<int32_t>(base::GetLE<uint32_t>(out, 4));
    if (len != out.size() || base::GetLE<uint64_t>(out, 8) != unique) __builtin_trap();
    if (error > 0 || error <= -4096 || (error != 0 && out.size() != virtio::kFuseOutHeaderSize)) {
      __builtin_trap();
    }
    const uint64_t body_ = out.size() - virtio::kFuseOutHeaderSize;
    auto asked = [&](size_t off) { return req.size() >= off + 4 ? base::GetLE<uint32_t>(req, off) : 0u; };
    switch (opcode) {
      case FUSE_READ: case FUSE_READDIR: case FUSE_READDIRPLUS:
        if (body_ > asked(56)) __builtin_trap();
        break;
      case FUSE_GETXATTR: case FUSE_LISTXATTR:
        if (asked(40) != 0 && body_ > asked(40)) __builtin_trap();
        break;
      default: break;
    }
    if (error != 0) return std::nullopt;
    return out;
  }

  std::optional<uint64_t> lookup(uint64_t parent, std::string_view name) {
    std::vector<uint8_t> body(name.begin(), name.end());
    body.push_back(0);
    auto out = send(FUSE_LOOKUP, parent, body);
    if (!out || out->size() < 24) return std::nullopt;
    return base::GetLE<uint64_t>(*out, 16);
  }

  std::optional<uint64_t> open(uint32_t opcode, uint64_t node, uint32_t flags) {
    std::vector<uint8_t> body(8);
    base::PutLE(body.data(), flags);
    auto out = send(opcode, node, body);
    if (!out || out->size() < 24) return std::nullopt;
    return base::GetLE<uint64_t>(*out, 16);
  }

  // A write, then a read of the same bytes: the file gives back what was
  // written (where both succeed).
  void writeReadBack(uint64_t node, uint64_t offset, std::span<const uint8_t> data) {
    auto fh = open(FUSE_OPEN, node, 2);
    if (!fh) return;
    std::vector<uint8_t> w(40);
    base::PutLE(w.data(), *fh);
    base::PutLE(w.data() + 8, offset);
    base::PutLE(w.data() + 16, static_cast<uint32_t>(data.size()));
    w.insert(w.end(), data.begin(), data.end());
    auto wrote = send(FUSE_WRITE, node, w);
    if (!wrote || wrote->size() < 20 || base::GetLE<uint32_t>(*wrote, 16) != data.size()) return;
    std::vector<uint8_t> r(40);
    base::PutLE(r.data(), *fh);
    base::PutLE(r.data() + 8, offset);
    base::PutLE(r.data() + 16, static_cast<uint32_t>(data.size()));
    auto got = send(FUSE_READ, node, r);
    if (!got) return;
    if (!std::equal(got->begin() + virtio::kFuseOutHeaderSize, got->end(), data.begin(), data.end())) {
      __builtin_trap();
    }
  }

  // The names a directory lists.
  std::optional<std::set<std::string>> list(uint64_t node) {
    auto fh = open(FUSE_OPENDIR, node, 0);
    if (!fh) return std::nullopt;
    std::set<std::string> names;
    uint64_t off = 0;
    for (int rounds = 0; rounds < 16; ++rounds) {
      std::vector<uint8_t> r(40);
      base::PutLE(r.data(), *fh);
      base::PutLE(r.data() + 8, off);
      base::PutLE(r.data() + 16, uint32_t{4096});
      auto got = send(FUSE_READDIR, node, r);
      if (!got) return std::nullopt;
      if (got->size() == virtio::kFuseOutHeaderSize) return names;
      uint64_t last = off;
      for (const virtio::dirEntry& e :
           virtio::decodeDirEntries(std::span(*got).subspan(virtio::kFuseOutHeaderSize), &last)) {
        names.insert(e.name);
      }
      if (last == off) return names;
      off = last;
    }
    return names;
  }

 private:
  virtio::FUSEServer server_;
  uint64_t unique_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::input in(data, size);
  const int kind = in.u8() % 3;
  // A small overlay limit: a write far into a file then meets the limit
  // instead of the fuzzer's own allocation cap.
  auto image = [] { return virtio::newImageFS(fuzzing::smallTree(), "", 0, 0, false, uint64_t{64} << 20); };
  std::shared_ptr<virtio::FSBackend> backend;
  std::shared_ptr<virtio::FSBackend> readOnly;
  if (kind == 0) {
    backend = image();
  } else if (kind == 1) {
    readOnly = image();
    backend = virtio::NewMountedFS(image(), {{"/data", image(), true}, {"/ro", readOnly, false}});
  } else {
    sandbox::get().fill();
    backend = virtio::NewPassthroughFS(sandbox::get().root, std::make_shared<fsmeta::Metadata>());
  }
  session s(backend);
  // The kernel's INIT first, as every session starts.
  std::vector<uint8_t> init(16);
  base::PutLE(init.data(), uint32_t{7});
  base::PutLE(init.data() + 4, uint32_t{31});
  static_cast<void>(s.send(FUSE_INIT, 0, init));
  for (int n = 0; !in.empty() && n < 32; ++n) {
    uint8_t opByte = in.u8();
    uint32_t opcode = opByte < 53 ? opByte : in.u32();
    uint8_t nodeByte = in.u8();
    uint64_t node = nodeByte & 0x80 ? in.u32() : nodeByte & 7;
    uint8_t shape = in.u8();
    std::span<const uint8_t> body = in.bytes(shape & 0x80 ? in.u16() % 8192 : shape & 0x7F);
    static_cast<void>(s.send(opcode, node, body, (shape & 0x7F) == 0x7F, in.u32()));
    if (kind == 2) sandbox::get().checkConfined();
  }
  std::span<const uint8_t> tail = in.bytes(64);
  std::vector<uint8_t> payload(tail.begin(), tail.end());
  if (payload.empty()) payload = {'x'};
  const uint64_t offset = payload[0] % 32;
  if (kind == 1) {
    if (auto d = s.lookup(1, "data")) {
      if (auto f = s.lookup(*d, "hello")) s.writeReadBack(*f, offset, payload);
    }
    if (auto ro = s.lookup(1, "ro")) {
      // Whatever the guest did, the read-only mount still lists its tree.
      auto names = s.list(*ro);
      if (names && *names != kTreeNames) __builtin_trap();
    }
  } else if (auto f = s.lookup(1, "hello")) {
    s.writeReadBack(*f, offset, payload);
  }
  if (kind == 2) sandbox::get().checkConfined();
  return 0;
}
