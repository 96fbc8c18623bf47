// The kernel calls of start-up and exec roots, behind one interface so that
// their order and failure paths are testable without being PID 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace init {

struct FileStat {
  uint32_t mode = 0;  // st_mode
  bool isDir() const { return (mode & 0170000) == 0040000; }
};

class System {
 public:
  virtual ~System() = default;
  // Errors of the calls themselves carry the bare system error ("no such
  // device"); file operations read "op path: cause".
  virtual base::Error mount(const std::string& source, const std::string& target,
                            const std::string& type, const std::string& options) = 0;
  virtual base::Error bindMount(const std::string& source, const std::string& target) = 0;
  virtual base::Error unmount(const std::string& target) = 0;
  virtual base::Error mkdirAll(const std::string& path) = 0;
  virtual base::Error changeRoot(const std::string& path) = 0;
  virtual base::Error changeDir(const std::string& path) = 0;
  virtual base::Error symlink(const std::string& target, const std::string& link) = 0;
  virtual base::Error setHostname(const std::string& name) = 0;
  // Creates or truncates path with mode 0644.
  virtual base::Error writeFile(const std::string& path, std::string_view data) = 0;
  virtual base::Result<std::string> readFile(const std::string& path) = 0;
  // The kernel's error number, 0 on success.
  // params as init_module takes them: "name=value" words, blank-separated.
  virtual int loadModule(std::string_view image, const std::string& params) = 0;
  virtual base::Result<FileStat> stat(const std::string& path) = 0;
};

// The real calls.
System& hostSystem();

// "op path: cause" with the system's text for errnum.
base::Error pathErrno(std::string_view op, std::string_view path, int errnum);

}  // namespace init
