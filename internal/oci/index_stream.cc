/*
 * Writes and reads the index and ownership files of an image as streams of entries. The writers
 * gather JSON in a buffer, send it to a temporary file in chunks and rename that file into place
 * on commit. The readers walk the top-level list or object of a file and hand its members to a
 * callback. The sorted readers first take the file as it lies; at the first path out of order they
 * start over through sortedNodes, which sorts batches in memory, spills them to scratch files and
 * merges these. Since a pass can be given up halfway, begin is called before each one.
 */
#include "internal/oci/index_stream.h"

#include <algorithm>
#include <optional>
#include <queue>

#include "internal/base/le.h"
#include "internal/base/format.h"
#include "internal/oci/store_internal.h"

namespace oci {
namespace {

// What a writer gathers before it writes, and a reader reads at once.
constexpr size_t kChunkBytes = size_t{1} << 20;
// Each run being merged has a read buffer of its own, so this counts once per run: 16 runs read
// ahead about 1 MiB together.
constexpr size_t kRunReadBytes = size_t{64} << 10;
// No node of an index comes near this; a file that seems to is damaged.
constexpr size_t kMaxValueBytes = size_t{16} << 20;

void putU32(std::string& out, uint32_t v) {
  uint8_t b[4];
  base::PutLE(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}

void putU64(std::string& out, uint64_t v) {
  uint8_t b[8];
  base::PutLE(b, v);
  out.append(reinterpret_cast<const char*>(b), 8);
}

void putText(std::string& out, const std::string& s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// One node as a run keeps it, its length first.
void putNode(std::string& out, const IndexedNode& n) {
  // The length is not known yet, so four zero bytes hold its place and are overwritten at the end.
  // It leaves itself out: the fixed parts take 5*4 + 4*4 + 4*8 + 1 = 69 bytes, so a node with Path
  // "/a", Kind "dir" and no other text has length 74 and takes 78 bytes.
  const size_t start = out.size();
  putU32(out, 0);
  for (const std::string* s : {&n.Path, &n.Kind, &n.LinkTarget, &n.TarPath, &n.CVMFSTarget}) putText(out, *s);
  for (uint32_t v : {n.Mode, n.UID, n.GID, n.RDev}) putU32(out, v);
  for (uint64_t v : {n.Size, static_cast<uint64_t>(n.ModTimeNS), n.TarOffset, n.PackedOffset}) putU64(out, v);
  out += n.Packed ? '\1' : '\0';
  // The address is taken only now, because the appends above may have moved the string's buffer.
  base::PutLE(reinterpret_cast<uint8_t*>(out.data() + start), static_cast<uint32_t>(out.size() - start - 4));
}

// Takes values off the front of a record. After the first failure the input is empty and further
// reads yield zeros or empty texts, so a caller can read all fields in a row and look at ok once.
struct nodeReader {
  std::string_view in;
  bool ok = true;
  uint32_t u32() {
    if (in.size() < 4) return fail();
    uint32_t v = base::GetLE<uint32_t>(reinterpret_cast<const uint8_t*>(in.data()));
    in.remove_prefix(4);
    return v;
  }
  uint64_t u64() {
    if (in.size() < 8) return fail();
    uint64_t v = base::GetLE<uint64_t>(reinterpret_cast<const uint8_t*>(in.data()));
    in.remove_prefix(8);
    return v;
  }
  void text(std::string& s) {
    const uint32_t n = u32();
    if (in.size() < n) {
      fail();
      return;
    }
    s.assign(in.substr(0, n));
    in.remove_prefix(n);
  }
  uint32_t fail() {
    ok = false;
    in = {};
    return 0;
  }
};

// Reads the fields in the exact order putNode wrote them; a change to one needs the same change to
// the other.
bool getNode(std::string_view rec, IndexedNode& n) {
  nodeReader r{rec};
  for (std::string* s : {&n.Path, &n.Kind, &n.LinkTarget, &n.TarPath, &n.CVMFSTarget}) r.text(*s);
  for (uint32_t* v : {&n.Mode, &n.UID, &n.GID, &n.RDev}) *v = r.u32();
  n.Size = r.u64();
  n.ModTimeNS = static_cast<int64_t>(r.u64());
  n.TarOffset = r.u64();
  n.PackedOffset = r.u64();
  n.Packed = r.in.size() == 1 && r.in[0] == '\1';
  // Just the Packed byte may be left over. A record that is too short fails here, and so does one
  // with bytes to spare.
  return r.ok && r.in.size() == 1;
}

// An estimate from the text lengths, not the strings' real allocations; it only decides when
// sortedNodes spills.
uint64_t heldBytesOf(const IndexedNode& n) {
  return sizeof(IndexedNode) + n.Path.size() + n.Kind.size() + n.LinkTarget.size() + n.TarPath.size() +
         n.CVMFSTarget.size();
}

// JSON values read one at a time from a file, a chunk of it held at once.
class valueStream {
 public:
  explicit valueStream(std::unique_ptr<hostfile::File> f) : f_(std::move(f)) {}
  ~valueStream() { (void)f_->Close(); }  // read only: nothing to lose

  // The next character that is not blank, 0 at the end of the file.
  base::Result<char> peek() {
    // Moves past blanks but leaves the character found in place, so that value can start with it;
    // a caller that wants it gone calls skip.
    for (;;) {
      while (pos_ < buf_.size() && isBlank(buf_[pos_])) ++pos_;
      if (pos_ < buf_.size()) return buf_[pos_];
      if (eof_) return '\0';
      if (base::Error err = fill()) return err;
    }
  }
  void skip() { ++pos_; }
  // Parses from the current position and, when that fails or the value reaches the end of the
  // buffer, reads another chunk and parses again from the value's start. With "12" last in the
  // buffer and "3" next in the file, n is 2, the same as rest.size(), so 12 is not taken and the
  // next round yields 123.
  base::Error value(base::json::Value& out) {
    for (;;) {
      size_t n = 0;
      std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
      base::Result<base::json::Value> v = base::json::ParseFirst(rest, &n, kMaxValueBytes);
      // A value that ends with the chunk may go on in the next one.
      if (v && (n < rest.size() || eof_)) {
        pos_ += n;
        out = std::move(*v);
        return base::Error();
      }
      // A parse error counts only here, where more bytes cannot mend it or more than 16 MiB are
      // already held for one value.
      if (eof_ || rest.size() > kMaxValueBytes) return v ? base::Errorf("index value too long") : v.error();
      if (base::Error err = fill()) return err;
    }
  }

 private:
  static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  // Drops the consumed bytes and reads up to a chunk behind the rest. Views into buf_ do not
  // outlive this call, which is why value makes its view anew in each round.
  base::Error fill() {
    buf_.erase(0, pos_);
    pos_ = 0;
    const size_t have = buf_.size();
    buf_.resize(have + kChunkBytes);
    base::Result<size_t> n = f_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_.data() + have), kChunkBytes));
    if (!n) {
      // Cuts off the zero bytes resize added, which would otherwise pass for file content.
      buf_.resize(have);
      return n.error();
    }
    buf_.resize(have + *n);
    // Only an empty read marks the end; a short one may be followed by more.
    if (*n == 0) eof_ = true;
    return base::Error();
  }

  std::unique_ptr<hostfile::File> f_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// The members of the file's one top-level list or object, visited in turn;
// anything else is read whole by whole, as the file's plain reader reads it.
base::Error forEachMember(const std::string& path, char open, const std::function<base::Error()>& whole,
                          const std::function<base::Error(valueStream&)>& member) {
  base::Result<std::unique_ptr<hostfile::File>> f = hostfile::OpenRead(path);
  if (!f) return f.error();
  valueStream s(std::move(*f));
  base::Result<char> c = s.peek();
  if (!c) return c.error();
  // An empty file also comes here, as peek gives 0 for it. Nothing is lost by having peeked, since
  // whole opens the path again.
  if (*c != open) return whole();
  s.skip();
  const char close = open == '[' ? ']' : '}';
  c = s.peek();
  if (!c) return c.error();
  if (*c == close) {
    s.skip();
  } else {
    // A comma leads straight to the next member, so "[1,]" fails in member, which finds no value
    // before the bracket.
    for (;;) {
      if (base::Error err = member(s)) return err;
      c = s.peek();
      if (!c) return c.error();
      s.skip();
      if (*c == close) break;
      if (*c != ',') return base::Errorf("invalid character %q after a value in %s", std::string(1, *c), path);
    }
  }
  // Only blanks may follow the closing bracket. By now the members have been visited, so a caller
  // must be ready to discard its results on an error.
  c = s.peek();
  if (!c) return c.error();
  if (*c != '\0') return base::Errorf("invalid character %q after the top-level value in %s", std::string(1, *c), path);
  return base::Error();
}

}  // namespace

// Opens the temporary file only; the file at path is not touched before the rename in commit.
base::Result<std::unique_ptr<streamedFile>> streamedFile::Create(const std::string& path) {
  base::Result<std::string> tmp = tempPathFor(path);
  if (!tmp) return tmp.error();
  base::Result<std::unique_ptr<hostfile::File>> f = hostfile::CreateNew(*tmp);
  if (!f) return f.error();
  return std::unique_ptr<streamedFile>(new streamedFile(path, *tmp, std::move(*f)));
}

streamedFile::~streamedFile() {
  // commit sets done_ whether it worked or not, having closed the file and dealt with the
  // temporary name itself.
  if (done_) return;
  (void)f_->Close();  // given up: its bytes go with it
  (void)hostfile::Remove(tmp_);
}

// The buffer is emptied even when the write fails, so a failed write cannot be tried again and the
// file has to be given up.
base::Error streamedFile::writeOut() {
  base::Error err = f_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size()));
  buf_.clear();
  return err;
}

// Writes nothing until 1 MiB has gathered; the remainder goes out in commit.
base::Error streamedFile::flush() { return buf_.size() < kChunkBytes ? base::Error() : writeOut(); }

// The file is closed even after a failed write, and renamed only when both the write and the close
// succeeded, so a file known to be incomplete does not get the final name.
base::Error streamedFile::commit() {
  base::Error err = writeOut();
  base::Error closeErr = f_->Close();
  if (!err) err = closeErr;
  if (!err) err = hostfile::Rename(tmp_, path_);
  if (err) {
    (void)hostfile::Remove(tmp_);  // the write's error is the one to report
  }
  done_ = true;
  return err;
}

base::Result<std::unique_ptr<indexFileWriter>> indexFileWriter::Create(const std::string& path) {
  base::Result<std::unique_ptr<streamedFile>> f = streamedFile::Create(path);
  if (!f) return f.error();
  std::unique_ptr<indexFileWriter> w(new indexFileWriter(std::move(*f)));
  // Opens the list that commit closes. A writer dropped before commit takes its temporary file
  // with it, through the destructor of streamedFile.
  w->w_.BeginArray();
  return w;
}

// Nodes are written in the order they come; sorting them is up to the caller.
base::Error indexFileWriter::add(const IndexedNode& n) {
  base::json::Encode(w_, n);
  if (w_.error()) return w_.error();
  return f_->flush();
}

base::Error indexFileWriter::commit() {
  w_.EndArray();
  // Returning here skips the rename, and the temporary file goes when the writer does.
  if (w_.error()) return w_.error();
  return f_->commit();
}

base::Error writeIndexFile(const std::string& path, const std::vector<IndexedNode>& nodes) {
  // Sorts pointers, so the caller's list keeps its order and no node is copied.
  std::vector<const IndexedNode*> sorted;
  sorted.reserve(nodes.size());
  for (const IndexedNode& n : nodes) sorted.push_back(&n);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const IndexedNode* a, const IndexedNode* b) { return a->Path < b->Path; });
  base::Result<std::unique_ptr<indexFileWriter>> w = indexFileWriter::Create(path);
  if (!w) return w.error();
  for (const IndexedNode* n : sorted) {
    if (base::Error err = (*w)->add(*n)) return err;
  }
  return (*w)->commit();
}

base::Result<std::unique_ptr<metadataFileWriter>> metadataFileWriter::Create(const std::string& path) {
  base::Result<std::unique_ptr<streamedFile>> f = streamedFile::Create(path);
  if (!f) return f.error();
  std::unique_ptr<metadataFileWriter> w(new metadataFileWriter(std::move(*f)));
  w->w_.BeginObject();
  return w;
}

// The path becomes the member's key. This method checks neither order nor repeats, so the caller
// has to see to both.
base::Error metadataFileWriter::add(const std::string& path, const fsmeta::Entry& e) {
  w_.Key(path);
  base::json::Encode(w_, e);
  if (w_.error()) return w_.error();
  return f_->flush();
}

base::Error metadataFileWriter::commit() {
  w_.EndObject();
  if (w_.error()) return w_.error();
  return f_->commit();
}

base::Error forEachIndexedNode(const std::string& path, const std::function<base::Error(IndexedNode&)>& visit) {
  // Used when the file does not start with "[": the plain decoder then decides whether the text is
  // acceptable or what the error is.
  auto whole = [&]() -> base::Error {
    base::Result<std::vector<uint8_t>> data = hostfile::ReadWholeFile(path);
    if (!data) return data.error();
    base::Result<std::vector<IndexedNode>> nodes = DecodeFSIndex(textOf(*data));
    if (!nodes) return nodes.error();
    for (IndexedNode& n : *nodes) {
      if (base::Error err = visit(n)) return err;
    }
    return base::Error();
  };
  base::json::Value v;
  return forEachMember(path, '[', whole, [&](valueStream& s) -> base::Error {
    if (base::Error err = s.value(v)) return err;
    // Made anew for each value, so nothing of the last node carries over and visit may move from
    // it.
    IndexedNode n;
    if (base::Error err = base::json::Decode(v, n)) return err;
    return visit(n);
  });
}

base::Error forEachMetadataEntry(const std::string& path,
                                 const std::function<base::Error(const std::string&, const fsmeta::Entry&)>& visit) {
  auto whole = [&]() -> base::Error {
    base::Result<std::vector<uint8_t>> data = hostfile::ReadWholeFile(path);
    if (!data) return data.error();
    base::Result<fsmeta::Metadata> meta = fsmeta::UnmarshalMetadata(textOf(*data));
    if (!meta) return meta.error();
    for (const auto& [p, e] : *meta) {
      if (base::Error err = visit(p, e)) return err;
    }
    return base::Error();
  };
  // Two values, because the key's text is still needed once the entry has been read.
  base::json::Value key, v;
  return forEachMember(path, '{', whole, [&](valueStream& s) -> base::Error {
    if (base::Error err = s.value(key)) return err;
    if (key.kind != base::json::Value::Kind::String) return base::json::TypeError(key, "string", "key");
    base::Result<char> c = s.peek();
    if (!c) return c.error();
    if (*c != ':') return base::Errorf("invalid character %q after an object key in %s", std::string(1, *c), path);
    s.skip();
    if (base::Error err = s.value(v)) return err;
    fsmeta::Entry e;
    if (base::Error err = base::json::Decode(v, e)) return err;
    return visit(key.text, e);
  });
}

// A sorted run of nodes in a scratch file, written once, then read in order.
struct sortedNodes::run {
  std::unique_ptr<hostfile::File> f;
  // Kept while the host keeps an open file's name; removed with the run.
  std::string name;
  // While the run is written, buf holds the nodes not yet in the file; while it is read, the bytes
  // read ahead, of which the first pos are used up.
  std::string buf;
  size_t pos = 0;
  // readAt is the file offset of the next read; size counts the bytes written and so tells next
  // where the run ends.
  int64_t readAt = 0, size = 0;

  ~run() {
    (void)f->Close();  // scratch: nothing to lose
    if (!name.empty()) (void)hostfile::Remove(name);
  }
  static base::Result<std::unique_ptr<run>> Create(const std::string& dir) {
    if (base::Error err = hostfile::MkdirAll(dir)) return err;
    base::Result<std::unique_ptr<hostfile::File>> f = hostfile::CreateTemp(dir, "qzvm-index-");
    if (!f) return f.error();
    auto r = std::make_unique<run>();
    r->f = std::move(*f);
    r->name = r->f->Name();
    // Where the host lets an open file go, nothing is left even by a crash.
    if (!hostfile::Remove(r->name)) r->name.clear();
    return r;
  }
  // After the last add, write(true) must be called: it sends what is still below the chunk size
  // and leaves buf empty, as reading needs it.
  base::Error write(bool always) {
    if (!always && buf.size() < kChunkBytes) return base::Error();
    base::Error err = f->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
    size += static_cast<int64_t>(buf.size());
    buf.clear();
    return err;
  }
  base::Error add(const IndexedNode& n) {
    putNode(buf, n);
    return write(false);
  }
  // Sees to it that n unread bytes lie in buf from pos on. The unread rest moves to the front, so
  // addresses into buf must be taken again afterwards. With 1 byte left and n = 4 it asks for
  // max(3, 65536) = 65536 bytes.
  base::Error have(size_t n) {
    if (buf.size() - pos >= n) return base::Error();
    buf.erase(0, pos);
    pos = 0;
    const size_t want = std::max(n - buf.size(), kRunReadBytes);
    const size_t old = buf.size();
    buf.resize(old + want);
    base::Result<size_t> got =
        f->ReadAt(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data() + old), want), readAt);
    if (!got) return got.error();
    buf.resize(old + *got);
    readAt += static_cast<int64_t>(*got);
    if (buf.size() < n) return base::Errorf("index scratch file %s ends early", f->Name());
    return base::Error();
  }
  // The next node; false at the end of the run.
  base::Result<bool> next(IndexedNode& n) {
    // Both tests are needed: the whole file may have been read while nodes still wait in buf.
    if (readAt >= size && pos == buf.size()) return false;
    if (base::Error err = have(4)) return err;
    const uint32_t len = base::GetLE<uint32_t>(reinterpret_cast<const uint8_t*>(buf.data() + pos));
    // The length prefix is not consumed yet, so it is counted again here; pos moves on only once
    // the whole node has been read.
    if (base::Error err = have(4 + size_t{len})) return err;
    if (!getNode(std::string_view(buf.data() + pos + 4, len), n)) {
      return base::Errorf("index scratch file %s holds a damaged node", f->Name());
    }
    pos += 4 + size_t{len};
    return true;
  }
};

// A run holds a few MiB of nodes, and each run merged holds a descriptor and
// a read buffer.
sortedNodes::sortedNodes(std::string dir, uint64_t runBytes, size_t mergeWays)
    : dir_(std::move(dir)), runBytes_(runBytes), mergeWays_(std::max<size_t>(mergeWays, 2)) {}
// Defined here, where run is a complete type, as the unique_ptrs in runs_ need to delete it.
sortedNodes::~sortedNodes() = default;

base::Error sortedNodes::add(IndexedNode n) {
  // Counted before the move, which may leave the strings empty.
  heldBytes_ += heldBytesOf(n);
  held_.push_back(std::move(n));
  return heldBytes_ < runBytes_ ? base::Error() : spill();
}

base::Error sortedNodes::spill() {
  // Stable, so equal paths keep their order of arrival within a run. As runs_ is in order of
  // arrival too, mergeRuns can keep that order across runs.
  std::stable_sort(held_.begin(), held_.end(), [](const IndexedNode& a, const IndexedNode& b) { return a.Path < b.Path; });
  base::Result<std::unique_ptr<run>> r = run::Create(dir_);
  if (!r) return r.error();
  for (const IndexedNode& n : held_) {
    if (base::Error err = (*r)->add(n)) return err;
  }
  if (base::Error err = (*r)->write(true)) return err;
  held_.clear();
  // clear keeps the vector's memory; this asks for it to be given back, since a spill is meant to
  // free it.
  held_.shrink_to_fit();
  heldBytes_ = 0;
  runs_.push_back(std::move(*r));
  return base::Error();
}

namespace {

base::Error mergeRuns(std::vector<std::unique_ptr<sortedNodes::run>>& runs,
                      const std::function<base::Error(IndexedNode&)>& visit) {
  // Holds the next unvisited node of each run, while the queue holds the numbers of the runs that
  // still have one. Runs {/a, /c} and {/a, /b} give /a of the first, /a of the second, /b, /c.
  std::vector<IndexedNode> heads(runs.size());
  // The least path on top; of equal paths, the earlier run's.
  auto later = [&](size_t a, size_t b) { return heads[a].Path != heads[b].Path ? heads[a].Path > heads[b].Path : a > b; };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> next(later);
  for (size_t i = 0; i < runs.size(); ++i) {
    base::Result<bool> got = runs[i]->next(heads[i]);
    if (!got) return got.error();
    if (*got) next.push(i);
  }
  while (!next.empty()) {
    const size_t i = next.top();
    // The run leaves the queue before its head is visited and replaced, because the queue compares
    // through heads and a head changed while queued would break its order.
    next.pop();
    if (base::Error err = visit(heads[i])) return err;
    // Sets every field of the node again, so visit may have moved from it.
    base::Result<bool> got = runs[i]->next(heads[i]);
    if (!got) return got.error();
    if (*got) next.push(i);
  }
  return base::Error();
}

}  // namespace

// Hands over the nodes by path, equal paths in the order they were added, and leaves the sorter
// empty even when visit fails.
base::Error sortedNodes::drain(const std::function<base::Error(IndexedNode&)>& visit) {
  // Nothing was spilled, so the nodes are sorted in memory and no scratch file is made.
  if (runs_.empty()) {
    std::stable_sort(held_.begin(), held_.end(),
                     [](const IndexedNode& a, const IndexedNode& b) { return a.Path < b.Path; });
    std::vector<IndexedNode> nodes = std::move(held_);
    held_.clear();
    heldBytes_ = 0;
    for (IndexedNode& n : nodes) {
      if (base::Error err = visit(n)) return err;
    }
    return base::Error();
  }
  if (!held_.empty()) {
    // The nodes still held came last, so they become the last run.
    if (base::Error err = spill()) return err;
  }
  std::vector<std::unique_ptr<run>> runs = std::move(runs_);
  runs_.clear();
  // The first runs merged into one in their place until few enough are left
  // to be read at once: their nodes came first.
  while (runs.size() > mergeWays_) {
    // With 10 runs and mergeWays_ 4, a round takes 4 and puts back 1, leaving 7, the next leaves
    // 4, and the loop ends. One way would never bring the number down, hence the constructor's
    // minimum of 2.
    base::Result<std::unique_ptr<run>> into = run::Create(dir_);
    if (!into) return into.error();
    // Owned by this round alone: when it ends, the merged runs are closed and their scratch files
    // go.
    std::vector<std::unique_ptr<run>> first(std::make_move_iterator(runs.begin()),
                                            std::make_move_iterator(runs.begin() + mergeWays_));
    runs.erase(runs.begin(), runs.begin() + mergeWays_);
    if (base::Error err = mergeRuns(first, [&](IndexedNode& n) { return (*into)->add(n); })) return err;
    if (base::Error err = (*into)->write(true)) return err;
    runs.insert(runs.begin(), std::move(*into));
  }
  return mergeRuns(runs, visit);
}

}  // namespace oci

namespace oci {

base::Error forEachIndexedNodeSorted(const std::string& path, const std::string& scratchDir,
                                     const std::function<base::Error()>& begin,
                                     const std::function<base::Error(IndexedNode&)>& visit) {
  // May be called a second time and must then undo what visit has built. For /a, /c, /b the first
  // pass visits /a and /c, then begin is called again and visit gets /a, /b, /c.
  if (base::Error err = begin()) return err;
  bool disordered = false;
  std::string last;
  base::Error err = forEachIndexedNode(path, [&](IndexedNode& n) -> base::Error {
    if (n.Path < last) {
      disordered = true;
      // This error only stops the walk and is not returned; disordered tells it from a real one.
      // Equal neighbours are not out of order.
      return base::Errorf("%q comes after %q", n.Path, last);
    }
    // Copied before visit, which may move from the node.
    last = n.Path;
    return visit(n);
  });
  if (!disordered) return err;
  sortedNodes sorted(scratchDir);
  // Reads the file again from the start; begin waits until this has worked.
  if (base::Error err = forEachIndexedNode(path, [&](IndexedNode& n) { return sorted.add(std::move(n)); })) {
    return err;
  }
  if (base::Error err = begin()) return err;
  return sorted.drain(visit);
}

base::Error forEachMetadataEntrySorted(const std::string& path, const std::string& scratchDir,
                                       const std::function<base::Error()>& begin,
                                       const std::function<base::Error(const std::string&, const fsmeta::Entry&)>& visit) {
  using entryVisit = std::function<base::Error(const std::string&, const fsmeta::Entry&)>;
  // Equal paths come together; the last one counts.
  auto lastOfEach = [&](const std::function<base::Error(const entryVisit&)>& source) -> base::Error {
    if (base::Error err = begin()) return err;
    // An entry is held back until a different path follows. For /a with UID 1, /a with UID 2 and
    // /b, visit gets the second /a when /b arrives, and /b after the source has ended.
    std::optional<std::pair<std::string, fsmeta::Entry>> pending;
    base::Error err = source([&](const std::string& p, const fsmeta::Entry& e) -> base::Error {
      if (pending && pending->first != p) {
        if (base::Error err = visit(pending->first, pending->second)) return err;
      }
      pending.emplace(p, e);
      return base::Error();
    });
    // On an error, a disorder included, the entry held back is dropped unvisited.
    if (err) return err;
    return pending ? visit(pending->first, pending->second) : base::Error();
  };
  bool disordered = false;
  base::Error err = lastOfEach([&](const entryVisit& each) {
    std::string last;
    return forEachMetadataEntry(path, [&](const std::string& p, const fsmeta::Entry& e) -> base::Error {
      if (p < last) {
        disordered = true;
        return base::Errorf("%q comes after %q", p, last);
      }
      last = p;
      return each(p, e);
    });
  });
  if (!disordered) return err;
  sortedNodes sorted(scratchDir);
  err = forEachMetadataEntry(path, [&](const std::string& p, const fsmeta::Entry& e) {
    // The entry travels as a node with its other fields left at their defaults, so that the same
    // sorter serves both files.
    IndexedNode n;
    n.Path = p;
    n.UID = e.UID;
    n.GID = e.GID;
    n.Mode = e.Mode;
    n.RDev = e.RDev;
    return sorted.add(std::move(n));
  });
  if (err) return err;
  // The sorter keeps equal paths in file order, so the last entry in the file wins here just as in
  // the direct pass.
  return lastOfEach([&](const entryVisit& each) {
    return sorted.drain([&](IndexedNode& n) { return each(n.Path, fsmeta::Entry{n.UID, n.GID, n.Mode, n.RDev}); });
  });
}

}  // namespace oci
