// The environment of SIF and CVMFS images, which carry no OCI configuration:
// the "export" lines of their Singularity environment scripts, evaluated
// without a shell, and the deploy section of a /build.yaml at the root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/imagefs/imagefs.h"

namespace oci {

// The most bytes read of one script or of /build.yaml.
inline constexpr size_t maxSIMGMetadataFileSize = 1000000;

inline constexpr std::string_view kDefaultSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct simgDeployMetadata {
  std::vector<std::string> Env;  // NAME=VALUE, in order
  std::vector<std::string> DeployPath;
  std::vector<std::string> DeployBins;
};

// For a SIF image tree; what cannot be read counts as empty.
simgDeployMetadata extractSIMGDeployMetadata(const imagefs::DirPtr& root);
// From the script texts in order and the /build.yaml text ("" when absent).
simgDeployMetadata extractDeployMetadataTexts(const std::vector<std::string>& envTexts, std::string_view buildYAML);

std::vector<std::string> parseSingularityEnvExports(std::string_view text);
// The value an export assigns, or false when it is refused.
bool parseSingularityEnvValue(std::string_view value, const std::vector<std::string>& env, std::string& out);
struct deployLists {
  std::vector<std::string> Path;
  std::vector<std::string> Bins;
};
deployLists parseTopLevelDeploy(std::string_view text);

std::string envValue(const std::vector<std::string>& env, std::string_view name);
std::vector<std::string> mergeEnvEntries(const std::vector<std::string>& base,
                                         const std::vector<std::string>& overrides);
std::vector<std::string> prependPathEnv(const std::vector<std::string>& env, const std::vector<std::string>& dirs);

}  // namespace oci
