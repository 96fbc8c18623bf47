// An in-memory image tree for tests, built with Dir/File/Link and then only
// read. It can fail on purpose: a failing listing, names whose lookup fails,
// reads that fail, names of no kind.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/imagefs/imagefs.h"

namespace imagefs::testtree {

struct Attrs {
  // A constant, not the clock, so two trees built alike report equal times.
  Time ModTime{1700000000, 500};
  OwnerIDs Owner;
  uint32_t RDev = 0;
};

class MemFile : public File {
 public:
  MemFile(std::string data, uint32_t mode, Attrs a) : data_(std::move(data)), mode_(mode), a_(a) {}
  Time ModTime() const override { return a_.ModTime; }
  OwnerIDs Owner() const override { return a_.Owner; }
  uint32_t RDev() const override { return a_.RDev; }
  // The mode goes out as it was given, type bits included, whereas MemLink and MemDir mask theirs
  // to 07777.
  FileStat Stat() const override { return {data_.size(), mode_}; }
  // A read at or past the end gives an empty result, and one that crosses the end is cut short:
  // with 10 bytes of data, offset 8 and size 4 give n = 2. The offset is tested before the
  // subtraction, which would otherwise wrap around. Failed reads are counted too.
  base::Result<std::vector<uint8_t>> ReadAt(uint64_t offset, uint32_t size) const override {
    reads.fetch_add(1);
    if (readErr) return readErr;
    if (offset >= data_.size()) return std::vector<uint8_t>();
    size_t n = std::min<uint64_t>(size, data_.size() - offset);
    return std::vector<uint8_t>(data_.begin() + static_cast<ptrdiff_t>(offset),
                                data_.begin() + static_cast<ptrdiff_t>(offset + n));
  }

  // Read without a lock, so set it while no other thread is reading the file.
  base::Error readErr;
  // Mutable because the const ReadAt counts in it, atomic so that parallel reads are not lost from
  // the count.
  mutable std::atomic<int> reads{0};

 protected:
  std::string data_;
  uint32_t mode_;
  Attrs a_;
};

// A file that also offers OpenReader; opened counts the readers made.
class ReaderFile : public MemFile, public OpenReaderFile {
 public:
  using MemFile::MemFile;
  // Holds a bare pointer to its file, so the file must outlive the readers made from it.
  class reader : public FileReader {
   public:
    explicit reader(const ReaderFile* f) : f_(f) {}
    // Goes to the file's data directly: readErr does not fail it, and it counts in readerReads,
    // not in reads. A read after Close fails before it is counted.
    base::Result<size_t> ReadAt(std::span<uint8_t> buf, uint64_t off) override {
      if (closed) return base::Error::New("reader closed");
      f_->readerReads.fetch_add(1);
      const std::string& d = f_->data_;
      if (off >= d.size()) return size_t{0};
      size_t n = std::min<uint64_t>(buf.size(), d.size() - off);
      std::copy_n(d.begin() + static_cast<ptrdiff_t>(off), n, buf.begin());
      return n;
    }
    // Calls are counted, not closed readers, so a second Close of one reader raises closes again
    // and a test can notice it.
    base::Error Close() override {
      closed = true;
      f_->closes.fetch_add(1);
      return base::Error();
    }
    std::atomic<bool> closed{false};

   private:
    const ReaderFile* f_;
  };
  // An open that fails through openErr leaves opened unchanged, so a test can compare opened with
  // closes to find readers left open.
  base::Result<std::shared_ptr<FileReader>> OpenReader() const override {
    if (openErr) return openErr;
    opened.fetch_add(1);
    return std::shared_ptr<FileReader>(std::make_shared<reader>(this));
  }

  base::Error openErr;
  mutable std::atomic<int> opened{0}, closes{0}, readerReads{0};
};

class MemLink : public Symlink {
 public:
  MemLink(std::string target, uint32_t mode, Attrs a) : target_(std::move(target)), mode_(mode), a_(a) {}
  Time ModTime() const override { return a_.ModTime; }
  OwnerIDs Owner() const override { return a_.Owner; }
  uint32_t RDev() const override { return a_.RDev; }
  uint32_t Stat() const override { return mode_ & 07777; }
  std::string Target() const override { return target_; }

 private:
  std::string target_;
  uint32_t mode_;
  Attrs a_;
};

// The building methods return the new node as non-const, so that a test can nest further or set
// its failure fields. A name used twice keeps the later entry. Building takes no lock and must be
// done before other threads read.
class MemDir : public Directory {
 public:
  explicit MemDir(uint32_t mode = 0755, Attrs a = {}) : mode_(mode), a_(a) {}

  // A subdirectory of the same kind as this one.
  std::shared_ptr<MemDir> Dir(const std::string& name, uint32_t mode = 0755, Attrs a = {}) {
    auto d = newDir(mode, a);
    children_[name] = Entry{.Dir = d};
    return d;
  }
  std::shared_ptr<MemFile> File(const std::string& name, std::string data, uint32_t mode = 0644,
                                Attrs a = {}) {
    auto f = std::make_shared<MemFile>(std::move(data), mode, a);
    children_[name] = Entry{.File = f};
    return f;
  }
  // A file that offers OpenReader.
  std::shared_ptr<ReaderFile> Readable(const std::string& name, std::string data,
                                       uint32_t mode = 0644) {
    auto f = std::make_shared<testtree::ReaderFile>(std::move(data), mode, Attrs{});
    children_[name] = Entry{.File = f};
    return f;
  }
  std::shared_ptr<MemLink> Link(const std::string& name, std::string target, uint32_t mode = 0777,
                                Attrs a = {}) {
    auto l = std::make_shared<MemLink>(std::move(target), mode, a);
    children_[name] = Entry{.Symlink = l};
    return l;
  }
  // A name whose entry holds none of the three kinds.
  void Empty(const std::string& name) { children_[name] = Entry{}; }
  // A name that is listed but whose lookup fails.
  void FailLookup(const std::string& name) { failing_[name] = true; }

  Time ModTime() const override { return a_.ModTime; }
  OwnerIDs Owner() const override { return a_.Owner; }
  uint32_t RDev() const override { return a_.RDev; }
  uint32_t Stat() const override { return mode_ & 07777; }

  // Failing names are tested before the children, so a real child can be made to fail as well. The
  // two errors differ on purpose: an absent name wraps ErrNotExist, a failing one does not, and
  // callers may treat only the first as "not there". Both count in lookups.
  base::Result<imagefs::Entry> Lookup(std::string_view name) const override {
    lookups.fetch_add(1);
    std::string n(name);
    if (failing_.count(n)) return base::Error::New("lookup failed on purpose");
    auto it = children_.find(n);
    if (it == children_.end()) return base::PathError("lookup", n, base::ErrNotExist);
    return it->second;
  }
  // Children come in byte order of their names, but failing names without a child follow at the
  // end, so the whole list need not be sorted: child "b" and failing "a" are listed as "b", "a".
  base::Result<std::vector<DirEnt>> ReadDir() const override {
    listings.fetch_add(1);
    if (listErr) return listErr;
    std::vector<DirEnt> out;
    for (const auto& [name, e] : children_) {
      // A link is listed with 0777 whatever its own mode is, and an entry of no kind is listed
      // with mode 0.
      uint32_t mode = e.Dir ? fsmeta::ModeDir | e.Dir->Stat()
                      : e.Symlink ? fsmeta::ModeSymlink | 0777
                      : e.File    ? e.File->Stat().Mode
                                  : 0;
      out.push_back({name, mode});
    }
    // A failing name that is also a child was listed above; adding it here would list it twice.
    for (const auto& [name, fail] : failing_) {
      if (!children_.count(name)) out.push_back({name, 0});
    }
    return out;
  }

  // Fails ReadDir and also SortedMemDir's Entries; both still count the call in listings.
  base::Error listErr;
  mutable std::atomic<int> lookups{0}, listings{0};

 protected:
  // Dir makes its subdirectories through this hook, so a derived class that overrides it gets a
  // tree of its own class all the way down.
  virtual std::shared_ptr<MemDir> newDir(uint32_t mode, Attrs a) const { return std::make_shared<MemDir>(mode, a); }

  uint32_t mode_;
  Attrs a_;
  std::map<std::string, imagefs::Entry> children_;
  std::map<std::string, bool> failing_;
};

// A MemDir that also offers its entries sorted, made anew at each call so
// that changes to the tree show. Names whose lookup fails are left out; a name
// of no kind fails the listing.
class SortedMemDir : public MemDir, public ListedDirectory {
 public:
  using MemDir::MemDir;

  // A snapshot with its own copies of the entries, in the order of the map they came from. Indexes
  // are not checked and must be below Size(). A view from Name points into items and lives no
  // longer than the list.
  struct list final : SortedEntries {
    std::vector<std::pair<std::string, Entry>> items;
    size_t Size() const override { return items.size(); }
    std::string_view Name(size_t i) const override { return items[i].first; }
    uint32_t Mode(size_t i) const override {
      // The last branch may use File unchecked, because Entries refuses an entry of no kind before
      // it gets into items.
      const Entry& e = items[i].second;
      return e.Dir ? fsmeta::ModeDir | e.Dir->Stat()
             : e.Symlink ? fsmeta::ModeSymlink | e.Symlink->Stat()
                         : e.File->Stat().Mode;
    }
    base::Result<Entry> At(size_t i) const override { return items[i].second; }
  };
  base::Result<std::shared_ptr<const SortedEntries>> Entries() const override {
    listings.fetch_add(1);
    if (listErr) return listErr;
    auto out = std::make_shared<list>();
    for (const auto& [name, e] : children_) {
      // Skipped before the kind is looked at, so a failing name of no kind is left out and does
      // not fail the listing.
      if (failing_.count(name)) continue;
      if (!e.Dir && !e.File && !e.Symlink) return base::Error::New("entry of no kind");
      out->items.emplace_back(name, e);
    }
    return std::shared_ptr<const SortedEntries>(std::move(out));
  }

 protected:
  std::shared_ptr<MemDir> newDir(uint32_t mode, Attrs a) const override {
    return std::make_shared<SortedMemDir>(mode, a);
  }
};

}  // namespace imagefs::testtree
