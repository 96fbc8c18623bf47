// The diagnostic timing lines, read from a child run of this test program
// with VELK_DEBUG_TIMING set (it is read once, at start).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace alpine {
namespace {

// Runs one planning test in a child process under the shell assignment env and keeps the timing
// lines it prints. The result is also empty when the program's path cannot be read or the child
// cannot be started.
std::vector<std::string> childTimingLines(const std::string& env) {
  char self[4096];
  // readlink writes no terminator, so one byte is held back for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = '\0';
  // The filter keeps the child from running this test again and starting children of its own.
  // Timing lines go to stderr while popen reads stdout, hence the redirection.
  const std::string cmd =
      env + " '" + self + "' --gtest_filter=PlanModuleLoadTest.LaterPlansReadNoFile 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::vector<std::string> lines;
  char buf[8192];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string line(buf);
    if (line.starts_with("velk timing: ")) lines.push_back(line);
  }
  ::pclose(p);
  return lines;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// pattern's words match line's: a word ending in "*" matches any longer word
// beginning with what precedes it.
bool matches(const std::string& line, const std::string& pattern) {
  // Splitting at whitespace drops the newline fgets leaves on a line. "took=*" matches "took=5ms"
  // but not a bare "took=", and a differing word count fails at once.
  std::vector<std::string> l = words(line), p = words(pattern);
  if (l.size() != p.size()) return false;
  for (size_t i = 0; i < l.size(); ++i) {
    if (p[i].ends_with("*")) {
      std::string prefix = p[i].substr(0, p[i].size() - 1);
      if (!l[i].starts_with(prefix) || l[i].size() == prefix.size()) return false;
    } else if (l[i] != p[i]) {
      return false;
    }
  }
  return true;
}

TEST(TimingTest, PlanningLines) {
  std::vector<std::string> lines = childTimingLines("VELK_DEBUG_TIMING=1");
  const char* forms[] = {
      "velk timing: kernel.readRawPackageFile cache_miss path=\"* took=* bytes=* package=\"*",
      "velk timing: kernel.readRawPackageFile cache_hit path=\"* took=* bytes=*",
      "velk timing: kernel.PlanModuleLoad readKernelConfig took=*",
      "velk timing: kernel.PlanModuleLoad readModuleDependencies took=*",
      "velk timing: kernel.PlanModuleLoad readModuleFile module=\"* took=* bytes=*",
      "velk timing: kernel.PlanModuleLoad total=* modules=3",
  };
  size_t totals = 0, missesAfterFirst = 0, hitsAfterFirst = 0;
  for (const std::string& line : lines) {
    bool known = false;
    for (const char* form : forms) known = known || matches(line, form);
    EXPECT_TRUE(known) << line;
    if (line.find(" total=") != std::string::npos) ++totals;
    // Each plan ends with its total line, so a count of one marks the lines between the first
    // total and the second: those of the second plan.
    if (totals == 1 && line.find("cache_miss") != std::string::npos) ++missesAfterFirst;
    if (totals == 1 && line.find("cache_hit") != std::string::npos) ++hitsAfterFirst;
  }
  EXPECT_EQ(totals, 2u);
  // The second plan is served from the caches alone.
  EXPECT_EQ(missesAfterFirst, 0u);
  EXPECT_EQ(hitsAfterFirst, 3u);

  // A value of a single blank must leave timing off, just as an unset variable does.
  EXPECT_TRUE(childTimingLines("VELK_DEBUG_TIMING=' '").empty());
}

}  // namespace
}  // namespace alpine
