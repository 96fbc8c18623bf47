#include "internal/sqlite/btree.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "internal/base/format.h"
#include "internal/sqlite/binary_reader.h"

namespace sqlite::detail {

namespace {

constexpr uint8_t kInteriorTable = 5;
constexpr uint8_t kLeafTable = 13;

// Pages entered in one walk, a bit each. A page is marked once it has been
// read, so the set never outgrows the file, however large a number a page
// names.
class PageSet {
 public:
  bool contains(uint32_t page) const {
    const size_t word = page / 64;
    return word < bits_.size() && (bits_[word] >> (page % 64) & 1) != 0;
  }
  void insert(uint32_t page) {
    const size_t word = page / 64;
    if (word >= bits_.size()) bits_.resize(word + 1);
    bits_[word] |= uint64_t{1} << (page % 64);
  }

 private:
  std::vector<uint64_t> bits_;
};

// One walk over a table B-tree. The descent keeps its own stack, so a deep
// crafted tree cannot exhaust the thread's stack, and every page is entered at
// most once, so a crafted tree costs at most one read per page of the file.
// A table's tree holds its rows in ascending order of row id: one out of
// order is a damaged tree, and a row id seen before comes out of order, so
// the walk keeps only the last one, whatever the table's size.
class Walker {
 public:
  Walker(const File& f, const RowFunc& callback) : f_(f), callback_(callback) {}

  base::Error run(int64_t root);

 private:
  // An interior page on the path from the root.
  struct Frame {
    uint32_t page;
    size_t cellPtrs;
    size_t cells;
    size_t next;
    uint32_t right;  // 0 once walked
  };

  base::Error visit(int64_t page);
  base::Error enter(int64_t page);
  base::Error readPage(uint32_t page, std::vector<uint8_t>& buf);
  base::Error readCell(uint32_t page, const BinaryReader& p, size_t off);
  base::Error gatherOverflow(uint32_t page, std::span<const uint8_t> local, uint64_t total,
                             uint32_t first);
  uint64_t localPayload(uint64_t total) const;

  const File& f_;
  const RowFunc& callback_;
  std::vector<Frame> stack_;
  // One page buffer per level of the descent, reused from page to page.
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<uint8_t> overflowPage_;
  std::vector<uint8_t> spilled_;
  PageSet visited_;
  std::optional<int64_t> lastRowId_;
  Row row_;
};

base::Error Walker::run(int64_t root) {
  if (base::Error err = visit(root)) return err;
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    int64_t child;
    if (top.next < top.cells) {
      BinaryReader p(buffers_[stack_.size() - 1]);
      // The cell-pointer array was checked to lie inside the page.
      size_t off = static_cast<size_t>(*p.uint16(top.cellPtrs + 2 * top.next));
      std::optional<uint64_t> left = p.uint32(off);
      if (!left) return base::Errorf("cell %d of page %d runs past the page", top.next, top.page);
      ++top.next;
      child = static_cast<int64_t>(*left);
    } else if (top.right != 0) {
      child = top.right;
      top.right = 0;
    } else {
      stack_.pop_back();
      continue;
    }
    if (base::Error err = visit(child)) return err;
  }
  return base::Error();
}

// A page may be entered once; it counts as entered once it has been read.
base::Error Walker::enter(int64_t page) {
  if (page < 1 || page > UINT32_MAX) return base::Errorf("page number %d out of range", page);
  if (!visited_.contains(static_cast<uint32_t>(page))) return base::Error();
  for (const Frame& frame : stack_) {
    if (frame.page == page) return base::Error::New("attempt to re-read own page");
  }
  return base::Errorf("page %d reached twice", page);
}

base::Error Walker::readPage(uint32_t page, std::vector<uint8_t>& buf) {
  buf.resize(f_.pageSize);
  if (base::Error err = f_.r->ReadAt(buf, static_cast<int64_t>(page - 1) * f_.pageSize)) return err;
  visited_.insert(page);
  return base::Error();
}

base::Error Walker::visit(int64_t number) {
  if (base::Error err = enter(number)) return err;
  const auto page = static_cast<uint32_t>(number);
  if (buffers_.size() <= stack_.size()) buffers_.emplace_back();
  std::vector<uint8_t>& buf = buffers_[stack_.size()];
  if (base::Error err = readPage(page, buf)) return err;

  BinaryReader p(buf);
  const size_t hdr = page == 1 ? 100 : 0;
  std::optional<uint64_t> type = p.uint8(hdr);
  if (!type) return base::Errorf("page %d is too small for its header", page);
  if (*type != kInteriorTable && *type != kLeafTable) {
    if (*type == 0 || *type == 2 || *type == 10) return base::Error();
    return base::Errorf("unknown bTreePageType: %x", *type);
  }
  const size_t cellPtrs = hdr + (*type == kInteriorTable ? 12 : 8);
  std::optional<uint64_t> cells = p.uint16(hdr + 3);
  if (!cells || !p.sub(cellPtrs, 2 * *cells)) {
    return base::Errorf("cell pointers of page %d run past the page", page);
  }
  if (*type == kInteriorTable) {
    stack_.push_back(Frame{page, cellPtrs, *cells, 0, static_cast<uint32_t>(*p.uint32(hdr + 8))});
    return base::Error();
  }
  for (size_t i = 0; i < *cells; ++i) {
    if (base::Error err = readCell(page, p, static_cast<size_t>(*p.uint16(cellPtrs + 2 * i)))) {
      return err;
    }
  }
  return base::Error();
}

base::Error Walker::readCell(uint32_t page, const BinaryReader& p, size_t off) {
  auto [total, afterLen] = p.varint(off);
  if (afterLen < 0) return base::Errorf("cell at %d of page %d runs past the page", off, page);
  auto [rowId, start] = p.varint(static_cast<size_t>(afterLen));
  if (start < 0) return base::Errorf("cell at %d of page %d runs past the page", off, page);

  const uint64_t local = localPayload(total);
  std::optional<std::span<const uint8_t>> payload = p.sub(static_cast<size_t>(start), local);
  if (!payload) return base::Errorf("payload at %d of page %d runs past the page", off, page);
  if (local < total) {
    std::optional<uint64_t> first = p.uint32(static_cast<size_t>(start) + local);
    if (!first) return base::Errorf("payload at %d of page %d runs past the page", off, page);
    if (base::Error err = gatherOverflow(page, *payload, total, static_cast<uint32_t>(*first))) {
      return err;
    }
    payload = spilled_;
  }

  const auto id = static_cast<int64_t>(rowId);
  if (lastRowId_ && id == *lastRowId_) return base::Errorf("duplicate row: %d", rowId);
  if (lastRowId_ && id < *lastRowId_) {
    return base::Errorf("row %d out of order after row %d", id, *lastRowId_);
  }
  lastRowId_ = id;
  if (base::Error err = decodeRecord(*payload, row_)) return err;
  return callback_(row_);
}

// How much of a payload of total bytes a table leaf cell keeps on its own
// page; the rest continues on overflow pages.
uint64_t Walker::localPayload(uint64_t total) const {
  const uint64_t usable = f_.usableSize;
  const uint64_t maxLocal = usable - 35;
  if (total <= maxLocal) return total;
  const uint64_t minLocal = (usable - 12) * 32 / 255 - 23;
  const uint64_t k = minLocal + (total - minLocal) % (usable - 4);
  return k <= maxLocal ? k : minLocal;
}

// Collects a spilled payload into spilled_: the local part, then from each
// overflow page (next page number, then content) up to usable size - 4 bytes.
base::Error Walker::gatherOverflow(uint32_t page, std::span<const uint8_t> local, uint64_t total,
                                   uint32_t first) {
  spilled_.assign(local.begin(), local.end());
  uint64_t remaining = total - local.size();
  const uint64_t perPage = f_.usableSize - 4;
  uint32_t next = first;
  while (remaining > 0) {
    if (next == 0) return base::Errorf("overflow chain of a cell on page %d ends early", page);
    if (base::Error err = enter(next)) return err;
    if (base::Error err = readPage(next, overflowPage_)) return err;
    const size_t take = static_cast<size_t>(std::min(remaining, perPage));
    spilled_.insert(spilled_.end(), overflowPage_.begin() + 4, overflowPage_.begin() + 4 + take);
    remaining -= take;
    next = static_cast<uint32_t>(*BinaryReader(overflowPage_).uint32(0));
  }
  return base::Error();
}

}  // namespace

base::Error walkTable(const File& f, int64_t root, const RowFunc& callback) {
  return Walker(f, callback).run(root);
}

}  // namespace sqlite::detail
