/*
 * Checks a package index against its signature and a package file against its index record.
 * verifyIndexSignature finds which bytes of the index are signed and by which key; recordCheck
 * then turns a record of that index into a size and a SHA-1; verifyPackage holds the file to both.
 * The chain depends on that order, since a record is worth no more than the index it came from.
 * Within a package the SHA-1 covers only the control member, whose datahash in turn covers all
 * bytes after it. Hashes are taken over the compressed bytes as stored, so the offsets are
 * positions in the gzip file.
 */
#include "internal/kernel/alpine/verify.h"

#include <algorithm>

#include "internal/archive/inflate.h"
#include "internal/archive/tar.h"
#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/hostfile/hostfile.h"
#include "internal/kernel/alpine/streams.h"

namespace alpine {

namespace {

// A signature of the largest RSA keys in use is 1 KiB; a signature member,
// or a control member with its .PKGINFO, is a few KiB inflated.
constexpr int64_t kMaxSignature = 64 * 1024;
// The limit given to each gzip reader here. For most callers reaching it is an error; in
// findControl it ends the search, as a member that large is not a control member.
constexpr uint64_t kMaxLeadingMembers = 16 << 20;
// Tested before the text is allocated, because the size comes from the tar header.
constexpr int64_t kMaxPkginfo = 1 << 20;
constexpr size_t kHashBuffer = 128 * 1024;

// What follows the prefix is the key's file name: ".SIGN.RSA.fixture.rsa.pub" names
// "fixture.rsa.pub". Neither prefix begins the other, so the order in which they are tested does
// not matter.
constexpr std::string_view kSignRSA = ".SIGN.RSA.";
constexpr std::string_view kSignRSA256 = ".SIGN.RSA256.";

// A key name that can only name a file directly inside the keys folder.
bool plainFileName(std::string_view name) {
  // The name is taken from the archive under check and later joined to the keys folder, so "../x"
  // or "c:x" must be refused first. Dots inside a name, as in "a..b", are fine.
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return c == '/' || c == '\\' || c == ':' || c == '\0'; });
}

// Reads to the end of the current gzip member.
base::Error drainMember(archive::GzipReader& gz) {
  // The contents are thrown away; what counts is that InputOffset afterwards gives the member's
  // end. This needs a reader with multistream off, which would otherwise run on into the next
  // member.
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    base::Result<size_t> n = gz.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return base::Error();
  }
}

struct signature {
  std::string key;
  base::HashKind kind;
  std::vector<uint8_t> bytes;
};

// Keeps the signatures in archive order, on which the choice of the deciding one depends. Entries
// of other names are passed over.
base::Result<std::vector<signature>> readSignatures(archive::GzipReader& gz) {
  archive::TarReader tar(gz);
  std::vector<signature> out;
  for (;;) {
    base::Result<bool> next = tar.Next();
    if (!next) return next.error();
    if (!*next) return out;
    const archive::TarHeader& h = tar.header();
    signature sig;
    if (h.Name.starts_with(kSignRSA256)) {
      sig.key = h.Name.substr(kSignRSA256.size());
      sig.kind = base::HashKind::kSha256;
    } else if (h.Name.starts_with(kSignRSA)) {
      sig.key = h.Name.substr(kSignRSA.size());
      sig.kind = base::HashKind::kSha1;
    } else {
      continue;
    }
    // Skipped rather than failed, so another signature can still decide; the size test also bounds
    // the allocation below.
    if (h.Typeflag != archive::kTypeReg || h.Size > kMaxSignature) continue;
    sig.bytes.resize(static_cast<size_t>(h.Size));
    if (base::Error err = archive::ReadFull(tar, sig.bytes); err && h.Size > 0) return err;
    out.push_back(std::move(sig));
  }
}

// Returns a vector because the digests of the two hash kinds differ in type and length, while the
// caller picks one of them in a single expression.
template <class H>
std::vector<uint8_t> digestOf(std::span<const uint8_t> data) {
  H h;
  h.Update(data);
  auto d = h.Finish();
  return {d.begin(), d.end()};
}

// The index's own notation, so that an error can be compared with the record by eye: 20 bytes
// become "Q1" and 28 base64 characters.
std::string checksumText(const base::Sha1::Digest& d) { return "Q1" + base::Base64Encode(d); }

}  // namespace

// An empty optional means the key is not known, and the caller may try the next signature; an
// error means a known key could not be read or parsed, and ends the check. An empty dir selects
// the built-in keys, any other dir only the files in it.
base::Result<std::optional<base::RSAPublicKey>> findTrustedKey(const std::string& dir, std::string_view name) {
  if (!plainFileName(name)) return std::optional<base::RSAPublicKey>();
  if (dir.empty()) {
    for (const builtinKey& k : builtinKeys()) {
      if (k.Name != name) continue;
      base::Result<base::RSAPublicKey> key = base::ParseRSAPublicKeyPEM(k.PEM);
      if (!key) return base::Errorf("built-in key %q: %w", name, key.error());
      return std::optional<base::RSAPublicKey>(std::move(*key));
    }
    return std::optional<base::RSAPublicKey>();
  }
  base::Result<std::vector<uint8_t>> pem = hostfile::ReadWholeFile(hostfile::Join(dir, name));
  if (!pem) {
    if (base::Is(pem.error(), base::ErrNotExist)) return std::optional<base::RSAPublicKey>();
    return base::Errorf("read trusted key %q: %w", name, pem.error());
  }
  base::Result<base::RSAPublicKey> key =
      base::ParseRSAPublicKeyPEM(std::string_view(reinterpret_cast<const char*>(pem->data()), pem->size()));
  if (!key) return base::Errorf("read trusted key %q: %w", name, key.error());
  return std::optional<base::RSAPublicKey>(std::move(*key));
}

base::Result<size_t> verifyIndexSignature(std::span<const uint8_t> archive, const std::string& keysDir) {
  archive::MemoryReader src(archive);
  archive::GzipOptions options;
  // The reader must stop after the first member, the signature, for its input offset to mark where
  // the signed bytes begin.
  options.multistream = false;
  options.max_size = kMaxLeadingMembers;
  base::Result<archive::GzipReader> gz = archive::NewGzipReader(src, options);
  if (!gz) return base::Errorf("open APKINDEX gzip: %w", gz.error());
  base::Result<std::vector<signature>> sigs = readSignatures(*gz);
  if (!sigs) return base::Errorf("read kernel index signature: %w", sigs.error());
  // The signature's tar may end before its member does.
  if (base::Error err = drainMember(*gz)) return base::Errorf("read kernel index signature: %w", err);
  // With a signature member of 700 compressed bytes this is 700, and the signature covers
  // everything from byte 700 to the end of the archive.
  const size_t signedFrom = static_cast<size_t>(gz->InputOffset());
  // The last error below names the first signature, so the list must not be empty past this point.
  if (sigs->empty()) return base::Error::New("kernel index is not signed");
  const std::span<const uint8_t> signedPart = archive.subspan(signedFrom);
  // As the package tool does: the first signature by a trusted key decides.
  for (const signature& sig : *sigs) {
    base::Result<std::optional<base::RSAPublicKey>> key = findTrustedKey(keysDir, sig.key);
    if (!key) return key.error();
    if (!*key) continue;
    const std::vector<uint8_t> digest = sig.kind == base::HashKind::kSha1 ? digestOf<base::Sha1>(signedPart)
                                                                           : digestOf<base::Sha256>(signedPart);
    if (base::Error err = base::VerifyPKCS1v15(**key, sig.kind, digest, sig.bytes)) {
      return base::Errorf("kernel index signature by %q does not verify: %w", sig.key, err);
    }
    return signedFrom;
  }
  return base::Errorf("kernel index signed by untrusted key %q", sigs->front().key);
}

base::Result<packageCheck> recordCheck(const indexEntry& record) {
  packageCheck out;
  const std::string& size = record.Size;
  // Digits only, so no sign or blank gets through, and at most 15 of them, which fits an int64_t
  // and keeps stoll from throwing.
  if (size.empty() || size.size() > 15 || !std::all_of(size.begin(), size.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return base::Errorf("kernel package record has no valid size %q", size);
  }
  out.Size = std::stoll(size);
  // A missing prefix is made an error result too, so one test below covers it, bad base64 and a
  // wrong length. The length test also keeps the copy within Control.
  base::Result<std::vector<uint8_t>> sum =
      record.Checksum.starts_with("Q1") ? base::Base64Decode(record.Checksum.substr(2))
                                        : base::Result<std::vector<uint8_t>>(base::Error::New("not Q1"));
  if (!sum || sum->size() != out.Control.size()) {
    return base::Errorf("kernel package record has no valid checksum %q", record.Checksum);
  }
  std::copy(sum->begin(), sum->end(), out.Control.begin());
  return out;
}

namespace {

// Where the control member lies in a package file.
struct segments {
  // Offsets of compressed bytes, the end exclusive: the package's files start at controlEnd.
  int64_t controlStart = 0;
  int64_t controlEnd = 0;
};

// Why the member gz is at the start of is not a signature member, one that
// holds signatures and nothing else; none when it is one.
base::Error signatureMemberFault(archive::GzipReader& gz) {
  // Reads names and types only and verifies no signature; the package rests on the index's
  // checksum instead. The tar may end before the member does, so the caller still has to drain it.
  archive::TarReader tar(gz);
  bool any = false;
  for (;;) {
    base::Result<bool> next = tar.Next();
    if (!next) return base::Errorf("read kernel package signature: %w", next.error());
    if (!*next) break;
    const archive::TarHeader& h = tar.header();
    if (!h.Name.starts_with(".SIGN.") || h.Typeflag != archive::kTypeReg) {
      return base::Errorf("kernel package signature member holds %q, which is not a signature", h.Name);
    }
    any = true;
  }
  if (!any) return base::Error::New("kernel package signature member holds no signature");
  return base::Error();
}

// The digest of the file's bytes from..to.
template <class H>
base::Result<typename H::Digest> hashRange(hostfile::File& f, int64_t from, int64_t to) {
  H h;
  std::vector<uint8_t> buf(kHashBuffer);
  for (int64_t off = from; off < to;) {
    // The last piece is cut to the range: 300 KiB is read as 128, 128 and 44 KiB at most.
    std::span<uint8_t> part(buf.data(), static_cast<size_t>(std::min(to - off, static_cast<int64_t>(kHashBuffer))));
    base::Result<size_t> n = f.ReadAt(part, off);
    if (!n) return base::Errorf("read kernel package: %w", n.error());
    // The file ended before the range did; without this test the loop would never advance.
    if (*n == 0) return base::Error::New("read kernel package: short read");
    h.Update(std::span<const uint8_t>(buf.data(), *n));
    off += static_cast<int64_t>(*n);
  }
  return h.Finish();
}

// The control member is the one whose bytes have the index's checksum. Nothing
// vouches for what comes before it, so only one signature member may: the
// control is the first member or the second, and nothing past that is read.
base::Result<segments> findControl(hostfile::File& f, const base::Sha1::Digest& want) {
  positionedSource src(f, 0);
  archive::GzipOptions options;
  options.multistream = false;
  options.max_size = kMaxLeadingMembers;
  base::Result<archive::GzipReader> gz = archive::NewGzipReader(src, options);
  if (!gz) return base::Errorf("read kernel package: %w", gz.error());
  // Must run while gz is still at the first member. The fault is only held here, as it does not
  // matter if that member proves to be the control itself.
  const base::Error signatureFault = signatureMemberFault(*gz);
  int64_t start = 0;
  // before counts the members ahead of the current one. With members of 700 and 300 bytes the
  // first pass hashes 0..700 and the second 700..1000.
  for (int before = 0; before < 2; ++before) {
    base::Error err = drainMember(*gz);
    // Past the leading members' bound: the package's files.
    if (base::Is(err, archive::ErrTooLarge)) break;
    if (err) return base::Errorf("read kernel package: %w", err);
    const int64_t end = static_cast<int64_t>(gz->InputOffset());
    base::Result<base::Sha1::Digest> sum = hashRange<base::Sha1>(f, start, end);
    if (!sum) return sum.error();
    if (*sum == want) {
      if (before == 1 && signatureFault) return signatureFault;
      return segments{start, end};
    }
    if (before == 1) break;
    base::Result<bool> more = gz->NextMember();
    if (!more) return base::Errorf("read kernel package: %w", more.error());
    if (!*more) break;
    start = end;
  }
  return base::Errorf("kernel package has no control member with the index's checksum %s as its first or second member",
                      checksumText(want));
}

// The "datahash" of the control member's .PKGINFO, "" when it has none.
base::Result<std::string> dataHashOf(std::span<const uint8_t> control) {
  archive::MemoryReader src(control);
  archive::GzipOptions options;
  options.max_size = kMaxLeadingMembers;
  base::Result<archive::GzipReader> gz = archive::NewGzipReader(src, options);
  if (!gz) return gz.error();
  archive::TarReader tar(*gz);
  for (;;) {
    base::Result<bool> next = tar.Next();
    if (!next) return next.error();
    if (!*next) return std::string();
    // The first regular .PKGINFO decides: the search ends with it even when it has no datahash.
    if (tar.header().Name != ".PKGINFO" || tar.header().Typeflag != archive::kTypeReg) continue;
    if (tar.header().Size > kMaxPkginfo) return base::Error::New(".PKGINFO too large");
    std::string text(static_cast<size_t>(tar.header().Size), '\0');
    std::span<uint8_t> buf(reinterpret_cast<uint8_t*>(text.data()), text.size());
    if (base::Error err = archive::ReadFull(tar, buf); err && !text.empty()) return err;
    // A last line without a newline is taken whole. For "datahash = ab12" both sides of the first
    // "=" are trimmed, giving "ab12", and the first such line wins.
    for (std::string_view rest = text; !rest.empty();) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos || base::TrimASCIISpace(line.substr(0, eq)) != "datahash") continue;
      return std::string(base::TrimASCIISpace(line.substr(eq + 1)));
    }
    return std::string();
  }
}

}  // namespace

// Goes from the cheapest check to the dearest: size, control member, then a hash of all the rest.
// One open file serves all of them, and the result is where the control member starts, 0 when no
// signature precedes it.
base::Result<int64_t> verifyPackage(const std::string& path, const packageCheck& want) {
  base::Result<std::unique_ptr<hostfile::File>> f = hostfile::OpenRead(path);
  if (!f) return base::Errorf("open kernel package: %w", f.error());
  base::Result<int64_t> size = (*f)->Size();
  if (!size) return base::Errorf("stat kernel package: %w", size.error());
  if (*size != want.Size) {
    return base::Errorf("kernel package size %d does not match the index's %d", *size, want.Size);
  }
  base::Result<segments> seg = findControl(**f, want.Control);
  if (!seg) return seg.error();

  std::vector<uint8_t> control(static_cast<size_t>(seg->controlEnd - seg->controlStart));
  base::Result<size_t> n = (*f)->ReadAt(control, seg->controlStart);
  if (!n) return base::Errorf("read kernel package: %w", n.error());
  if (*n != control.size()) return base::Error::New("read kernel package: short read");

  // The control member stands as the index signed it; its datahash binds
  // the rest of the file, the package's files.
  base::Result<std::string> dataHash = dataHashOf(control);
  if (!dataHash) return base::Errorf("read kernel package control: %w", dataHash.error());
  // Without a datahash nothing would tie the package's files to the index, so its absence is an
  // error.
  if (dataHash->empty()) return base::Error::New("kernel package control has no datahash");
  // The range runs to the end of the file, so bytes appended after the data member change the hash
  // as well.
  base::Result<base::Sha256::Digest> data = hashRange<base::Sha256>(**f, seg->controlEnd, *size);
  if (!data) return data.error();
  const std::string dataHex = base::HexDigest(*data);
  if (dataHex != *dataHash) {
    return base::Errorf("kernel package data hash %s does not match its datahash %s", dataHex, *dataHash);
  }
  return seg->controlStart;
}

}  // namespace alpine
