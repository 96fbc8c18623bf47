// Loading the hypervisor platform's libraries and reading the system's error
// texts: the bindings' only contact with the host's loader. One source file per
// platform: Windows loads from the system directory, Linux by absolute path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace whp {

// One loaded library, released when destroyed.
class Library {
 public:
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Windows: file is a library name looked up in the system directory only,
  // never along the default search path. Linux: file is an absolute path.
  static base::Result<std::unique_ptr<Library>> Load(const std::string& file);

  // The address of an exported procedure.
  base::Result<void*> Find(const std::string& procedure) const;

 private:
  Library(void* handle, std::string file) : handle_(handle), file_(std::move(file)) {}
  void* handle_;
  std::string file_;
};

// The files the three libraries of the host's own platform are loaded from.
struct LibraryFiles {
  std::string platform;   // winhvplatform.dll
  std::string emulation;  // winhvemulation.dll
  std::string kernel;     // kernel32.dll
};

// Windows: the three system libraries. Linux: our KVM-backed platform library
// for all three.
LibraryFiles SystemLibraries();

// The calling thread's last system error (GetLastError, errno).
uint32_t LastSystemError();

// The system's message text for code without trailing line breaks, or "" when
// the system has none.
std::string SystemMessage(uint32_t code);

}  // namespace whp
