// A System that records each call as one text and fails the calls it is told to.
#pragma once

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "internal/cmd/init/system.h"

namespace init {

// Plays the guest's system in memory: a test fills the maps beforehand and reads calls afterwards
// to check what was done and in which order. Calls that change the system go through record, which
// looks the logged text up in failures, so a key there must equal that text exactly. readFile and
// stat answer from files and modes and leave no trace in calls. Module loads are logged too, but
// take their result from moduleErrno.
class FakeSystem : public System {
 public:
  std::vector<std::string> calls;
  std::map<std::string, int> failures;  // call text -> errno
  std::map<std::string, std::string> files;
  std::map<std::string, uint32_t> modes;  // what stat finds
  std::map<std::string, int> moduleErrno;  // module contents -> errno

  base::Error mount(const std::string& source, const std::string& target, const std::string& type,
                    const std::string& options) override {
    // Empty options add no trailing space: the failure key is "mount proc /proc proc", or "mount
    // tmpfs /tmp tmpfs mode=1777" with options.
    return record("mount " + source + " " + target + " " + type + (options.empty() ? "" : " " + options));
  }
  base::Error bindMount(const std::string& source, const std::string& target) override {
    return record("bind " + source + " " + target);
  }
  base::Error unmount(const std::string& target) override { return record("umount " + target); }
  base::Error mkdirAll(const std::string& path) override { return pathFail("mkdir", path, record("mkdir " + path)); }
  base::Error changeRoot(const std::string& path) override { return record("chroot " + path); }
  base::Error changeDir(const std::string& path) override { return record("chdir " + path); }
  base::Error symlink(const std::string& target, const std::string& link) override {
    return record("symlink " + target + " " + link);
  }
  base::Error setHostname(const std::string& name) override { return record("hostname " + name); }
  base::Error writeFile(const std::string& path, std::string_view data) override {
    base::Error err = pathFail("open", path, record("write " + path));
    // Stored only on success, so a later readFile sees the new contents. The data is not part of
    // the logged text.
    if (!err) files[path] = std::string(data);
    return err;
  }
  base::Result<std::string> readFile(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return pathErrno("open", path, ENOENT);
    return it->second;
  }
  int loadModule(std::string_view image, const std::string& params) override {
    // The loader is handed contents, not a path, so a file holding "abc" is logged as "load abc".
    calls.push_back("load " + std::string(image) + (params.empty() ? "" : " " + params));
    auto it = moduleErrno.find(std::string(image));
    return it == moduleErrno.end() ? 0 : it->second;
  }
  base::Result<FileStat> stat(const std::string& path) override {
    auto it = modes.find(path);
    if (it == modes.end()) return pathErrno("stat", path, ENOENT);
    return FileStat{it->second};
  }

 private:
  base::Error record(const std::string& call) {
    calls.push_back(call);
    // The entry stays in the map, so a repeated call fails again.
    auto it = failures.find(call);
    if (it == failures.end()) return base::Error();
    return base::Error::FromErrno(it->second);
  }
  static base::Error pathFail(const char* op, const std::string& path, base::Error err) {
    return err ? base::PathError(op, path, err) : err;
  }
};

}  // namespace init
