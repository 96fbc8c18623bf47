// A SIF file as an image directory: kept whole, fetched from a web address or
// copied from a host path, and read through the SIF and SquashFS reader.
#include "internal/base/format.h"
#include "internal/hostfile/hostfile.h"
#include "internal/oci/deploy.h"
#include "internal/oci/store.h"
#include "internal/oci/store_internal.h"
#include "internal/simg/tree.h"

namespace oci {
namespace {

// Streams the body into tmpPath piece by piece, so an image larger than memory can still be
// fetched. A 200 reply is the one status accepted. Once the copy has begun, a failed read or write
// removes the partial file, and fetchSIMG's rename is not reached.
base::Error downloadSIMG(const base::Context& ctx, const std::shared_ptr<httpclient::Client>& http,
                         const std::string& source, const std::string& tmpPath) {
  base::Result<httpclient::Request> req = httpclient::NewRequest(ctx, "GET", source);
  if (!req) return req.error();
  base::Result<httpclient::Response> resp = http->Do(*req);
  if (!resp) return base::Errorf("download simg: %w", resp.error());
  std::unique_ptr<httpclient::BodyReader> body = std::move(resp->Body);
  if (!body) return base::Error::New("download simg: response without a body");
  if (resp->StatusCode != 200) {
    body->Close();
    return base::Errorf("download simg: status %s", resp->Status);
  }
  base::Result<std::unique_ptr<hostfile::File>> f = hostfile::OpenWrite(tmpPath, false);
  if (!f) {
    body->Close();
    return f.error();
  }
  std::vector<uint8_t> buf(1 << 20);
  base::Error err;
  for (;;) {
    base::Result<size_t> n = body->Read(buf);
    if (!n) {
      err = n.error();
      break;
    }
    // A read of zero bytes marks the end of the body; a failed read has already left the loop
    // above.
    if (*n == 0) break;
    if ((err = (*f)->Write(std::span<const uint8_t>(buf.data(), *n)))) break;
  }
  body->Close();
  if (err) {
    (void)(*f)->Close();  // the copy error is the one reported
    (void)hostfile::Remove(tmpPath);
    return err;
  }
  // Closing can be where a delayed write error first shows, so its result decides whether
  // fetchSIMG goes on to rename the file.
  return (*f)->Close();
}

}  // namespace

// Both routes fill destPath + ".tmp" and share the final rename, so destPath never names a
// half-written image. For "rootfs.simg" the bytes gather in "rootfs.simg.tmp" beside it.
base::Error fetchSIMG(const base::Context& ctx, const std::shared_ptr<httpclient::Client>& http,
                      const std::string& source, const std::string& destPath) {
  if (base::Error err = hostfile::MkdirAll(hostfile::Dir(destPath))) return base::Errorf("create simg dir: %w", err);
  std::string tmpPath = destPath + ".tmp";
  if (source.starts_with("http://") || source.starts_with("https://")) {
    if (base::Error err = downloadSIMG(ctx, http, source, tmpPath)) return err;
  } else {
    base::Result<hostfile::Info> info = hostfile::Stat(source);
    if (!info) return base::Errorf("stat simg source: %w", info.error());
    // ParseSource looks only at the text, so a directory named "x.sif" gets this far and has to be
    // refused here.
    if (info->IsDir()) return base::Error::New("simg source must be a file");
    if (base::Error err = copyFile(source, tmpPath)) {
      (void)hostfile::Remove(tmpPath);  // the copy error is the one reported
      return base::Errorf("copy simg source: %w", err);
    }
  }
  return hostfile::Rename(tmpPath, destPath);
}

// Builds the image in a sibling directory, "tool.tmp" for "tool", a name checkImageName refuses
// for images. Whatever a failed attempt leaves there is cleared by the RemoveAll of the next pull
// of that name.
base::Error Store::pullSIMGDirect(const base::Context& ctx, const std::string& name, const SourceSpec& spec) {
  std::string dir = imageDir(name);
  std::string tmp = dir + ".tmp";
  if (base::Error err = hostfile::RemoveAll(tmp)) return base::Errorf("remove temp image dir: %w", err);
  if (base::Error err = hostfile::MkdirAll(tmp)) return base::Errorf("create temp image dir: %w", err);
  std::string simgPath = hostfile::Join(tmp, "rootfs.simg");
  if (base::Error err = fetchSIMG(ctx, httpClient_, spec.Raw, simgPath)) return err;
  return finalizeSIMGImage(name, spec, dir, tmp, simgPath);
}

// Indexes the file while it still lies in the temporary directory, so one that cannot be read as a
// SIF fails before activate. The ownership table saved here is what later lets Store::Open take
// its lighter route.
base::Error Store::finalizeSIMGImage(const std::string& name, const SourceSpec& spec, const std::string&,
                                     const std::string& tmp, const std::string& simgPath) {
  base::Result<simg::ImageFS> fs = simg::BuildImageFS(simgPath);
  if (!fs) return base::Errorf("index simg: %w", fs.error());
  simgDeployMetadata deploy = extractSIMGDeployMetadata(fs->Root);
  if (base::Error err = writeFSMetadataFile(tmp, fs->Meta)) return err;
  metadata record = newRecord(name, spec);
  record.Architecture = fs->Arch;
  record.Env = std::move(deploy.Env);
  return activate(name, tmp, record);
}

}  // namespace oci
