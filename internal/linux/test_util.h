// Helpers the Linux boot tests share: running a peer program and reading files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace linuxtest {

struct Output {
  int status = -1;  // as pclose reports it; 0 is success
  std::string text;  // standard output and standard error
};

inline Output run(const std::string& cmd) {
  Output out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
  out.status = ::pclose(p);
  return out;
}

inline std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> out(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

// A Debian kernel image ("cloud" or "generic"), fetched with apt-get download
// into the kernel test cache by tests/kernel/vmlinuz.py; empty when that fails.
inline std::string kernelImage(const std::string& flavour) {
  Output out = run("python3 '" KERNEL_FIXTURE_DIR "/vmlinuz.py' " + flavour);
  if (out.status != 0) {
    std::fprintf(stderr, "vmlinuz.py %s failed:\n%s", flavour.c_str(), out.text.c_str());
    return "";
  }
  // The last line; apt's warnings may come before it.
  while (!out.text.empty() && out.text.back() == '\n') out.text.pop_back();
  return out.text.substr(out.text.rfind('\n') + 1);
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

}  // namespace linuxtest
