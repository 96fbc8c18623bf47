// Runs work in a child process and kills it with SIGKILL once midway() holds,
// as a daemon dies mid-download. Linux only.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace killtest {

// True when midway() held before the child ended (it is then killed).
inline bool killMidway(const std::function<void()>& work, const std::function<bool()>& midway) {
  pid_t pid = ::fork();
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  bool reached = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (midway()) {
      reached = true;
      break;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return reached;
}

// The names the store and the kernel manager give their temporary files.
inline bool isTemp(const std::string& name) {
  return name.size() > 4 && name.substr(name.size() - 4) == ".tmp";
}

// Regular files below dir whose names match pred.
inline std::vector<std::string> filesBelow(const std::string& dir,
                                           const std::function<bool(const std::string&)>& pred) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && pred(it->path().filename().string())) out.push_back(it->path());
  }
  return out;
}

// Whether a file below dir whose name matches pred holds some bytes: a
// download is under way.
inline bool partWritten(const std::string& dir, const std::function<bool(const std::string&)>& pred) {
  for (const std::string& f : filesBelow(dir, pred)) {
    std::error_code ec;
    if (std::filesystem::file_size(f, ec) > 0) return true;
  }
  return false;
}

}  // namespace killtest
