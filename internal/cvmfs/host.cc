/*
 * Tells folders and links apart by mode flags, and reads a whole host file through one handle.
 */
#include "internal/cvmfs/host.h"

#include "internal/fsmeta/fsmeta.h"

namespace cvmfs::host {

bool Info::IsDir() const { return (Mode & fsmeta::ModeDir) != 0; }
bool Info::IsSymlink() const { return (Mode & fsmeta::ModeSymlink) != 0; }

base::Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
  base::Result<std::unique_ptr<File>> f = OpenRead(path);
  if (!f) return f.error();
  std::vector<uint8_t> out;
  base::Result<int64_t> size = (*f)->Size();
  // The size only guides the reservation. If it fails or is 0, the loop still reads on until a
  // read returns 0 bytes.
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

}  // namespace cvmfs::host
