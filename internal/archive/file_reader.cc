/*
 * Reads a host file as archive input: NewFileReader opens the path and hands the file to a
 * FileReader, which owns it and closes it when destroyed.
 */
#include "internal/archive/reader.h"
#include "internal/hostfile/hostfile.h"

namespace archive {

// f must not be null, since Read and the destructor dereference it.
FileReader::FileReader(std::unique_ptr<hostfile::File> f) : f_(std::move(f)) {}

// Read-only: closing loses nothing a caller could act on.
FileReader::~FileReader() { (void)f_->Close(); }

base::Result<std::unique_ptr<FileReader>> NewFileReader(std::string_view path) {
  base::Result<std::unique_ptr<hostfile::File>> f = hostfile::OpenRead(std::string(path));
  if (!f) return f.error();
  return std::unique_ptr<FileReader>(new FileReader(std::move(*f)));
}

base::Result<size_t> FileReader::Read(std::span<uint8_t> buf) { return f_->Read(buf); }

}  // namespace archive
