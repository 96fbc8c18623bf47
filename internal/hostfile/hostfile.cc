/*
 * Builds whole-file reading and recursive removal from the primitives each host supplies, with no
 * system calls of its own.
 */
#include "internal/hostfile/hostfile.h"

#include "internal/fsmeta/fsmeta.h"

namespace hostfile {

bool Info::IsDir() const { return (Mode & fsmeta::ModeDir) != 0; }
bool Info::IsSymlink() const { return (Mode & fsmeta::ModeSymlink) != 0; }

base::Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
  base::Result<std::unique_ptr<File>> f = OpenRead(path);
  if (!f) return f.error();
  std::vector<uint8_t> out;
  base::Result<int64_t> size = (*f)->Size();
  // The size is only a hint to avoid regrowing. If it fails or is too small, the loop still reads
  // until a read returns 0.
  if (size && *size > 0) out.reserve(static_cast<size_t>(*size));
  uint8_t buf[64 * 1024];
  for (;;) {
    base::Result<size_t> n = (*f)->Read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  if (base::Error err = (*f)->Close()) return err;
  return out;
}

base::Error RemoveAll(const std::string& path) {
  base::Result<Info> info = Lstat(path);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist)) return base::Error();
    return info.error();
  }
  // Lstat does not follow links, so a link is removed here and its target is never walked.
  if (!info->IsDir()) {
    base::Error err = Remove(path);
    // A link to a directory is a directory entry on some hosts.
    if (err && info->IsSymlink() && !RemoveDir(path)) return base::Error();
    if (err && base::Is(err, base::ErrNotExist)) return base::Error();
    return err;
  }
  base::Result<std::vector<std::string>> names = ListDir(path);
  if (!names) return names.error();
  // Children go first because RemoveDir takes only an empty directory. The first failure stops the
  // walk and leaves the rest in place.
  for (const std::string& name : *names) {
    if (base::Error err = RemoveAll(Join(path, name))) return err;
  }
  base::Error err = RemoveDir(path);
  // Something else may have removed the directory meanwhile, which is the wanted result.
  if (err && base::Is(err, base::ErrNotExist)) return base::Error();
  return err;
}

}  // namespace hostfile
