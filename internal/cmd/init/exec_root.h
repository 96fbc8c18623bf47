// What a command needs set up around it: another root with the kernel file
// systems bound in, its credentials, and the text that explains a failed start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/cmd/init/system.h"

namespace init {

struct ExecRoot {
  std::string root;                // empty: the command runs in init's own root
  std::vector<std::string> binds;  // in the order they were made
};

base::Result<ExecRoot> prepareExecRoot(System& sys, std::string_view rootDir);
// Newest first; a bind still in use stays.
void teardownExecRoot(System& sys, const std::vector<std::string>& binds);

struct Credential {
  uint32_t uid = 0;
  uint32_t gid = 0;
  friend bool operator==(const Credential&, const Credential&) = default;
};

base::Result<std::optional<Credential>> credentialForUser(std::string_view user);
base::Result<uint32_t> parseUint32(std::string_view text);

std::string collectExecDiagnostics(System& sys, const std::string& root,
                                   const std::vector<std::string>& command, const std::string& workdir);

// The nine permission bits as "%#o" writes them.
std::string permText(uint32_t mode);

}  // namespace init
