/*
 * Pins down how environment scripts and the deploy section of a build file turn into NAME=VALUE
 * entries and path lists. The tests climb from the parts to the whole: the exports of one script,
 * two scripts merged, the YAML lists alone, then scripts and YAML together, and last the helpers
 * that work on entry lists. Inputs are literal texts, so no image tree is needed, and a failing
 * table case prints its name.
 */
#include "internal/oci/deploy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace oci {
namespace {

using Env = std::vector<std::string>;

// An owned std::string, so that expected entries can be built with +.
const std::string kDefault(kDefaultSearchPath);

TEST(SingularityEnvExports, OneScript) {
  struct Case {
    std::string name, script;
    Env want;
  } cases[] = {
      {"path prepended to the default", "export PATH=\"/opt/x/bin:$PATH\"\n", {"PATH=/opt/x/bin:" + kDefault}},
      {"three prepends stack",
       "export PATH=/a/bin:$PATH\nexport PATH=/b/bin:${PATH}\nexport PATH=/c/bin:$PATH\n",
       {"PATH=/c/bin:/b/bin:/a/bin:" + kDefault}},
      {"repeat keeps its place, references see the latest",
       "export A=1\nexport C=x\nexport A=2\nexport B=$A\n",
       {"A=2", "C=x", "B=2"}},
      {"default form always yields its fallback", "export Y=set\nexport X=${Y:-/opt/y}\n", {"Y=set", "X=/opt/y"}},
      {"quoted fallback is literal", "export Y=1\nexport X=\"${Y:-'$Y/lib'}\"\n", {"Y=1", "X=$Y/lib"}},
      {"unquoted fallback expands", "export Y=1\nexport X=${NOPE:-$Y/lib}\n", {"Y=1", "X=1/lib"}},
      {"lines that are not exports",
       "export 1BAD=x\nGOOD=x\nexport NOEQ\nexport CMD=`id -u`\n# export HASH=1\n  export  OK = yes \n",
       {"OK=yes"}},
      {"unknown reference is empty, single quotes expand too", "export A='$NOPE/x:${NOPE}'\n", {"A=/x:"}},
      {"a lone dollar and a subshell stay", "export A=\"$ and $(pwd) ${1}\"\n", {"A=$ and $(pwd) ${1}"}},
      {"references to later exports are empty", "export A=$B\nexport B=1\n", {"A=", "B=1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseSingularityEnvExports(c.script), c.want) << c.name;
  }
}

TEST(SingularityEnvExports, ScriptsMergeInOrderAndSeeOnlyThemselves) {
  // The second script reads $BAR, which only the first one set, so Z is empty; FOO keeps its first
  // place but takes the later value.
  simgDeployMetadata md =
      extractDeployMetadataTexts({"export FOO=first\nexport BAR=1\n", "export FOO=second\nexport Z=$BAR\n"}, "");
  EXPECT_EQ(md.Env, (Env{"FOO=second", "BAR=1", "Z="}));
}

TEST(TopLevelDeploy, Lists) {
  struct Case {
    std::string name, yaml;
    std::vector<std::string> path, bins;
  } cases[] = {
      {"indented path list and inline bins",
       "name: tool\ndeploy:\n  path:\n    - /opt/tool/bin\n  bins: [tool, viewer]\nother:\n  path: /nope\n",
       {"/opt/tool/bin"},
       {"tool", "viewer"}},
      {"commas split path items, not bins", "deploy:\n  path: /opt/a,/opt/b\n  bins:\n    - a,b\n",
       {"/opt/a", "/opt/b"},
       {"a,b"}},
      {"placeholders, comments, quotes and repeats",
       "deploy:\n  path:\n    - \"{{ prefix }}/bin\"\n    - '/q/bin' # quoted\n    - /q/bin\n  bins: []\n",
       {"/q/bin"},
       {}},
      {"a nested deploy key does not count", "build:\n  deploy:\n    path: [/x]\n", {}, {}},
      {"tabs are not indentation", "deploy:\n\tpath: /x\n  other: 1\n    - /y\n", {}, {}},
      {"carriage returns and empty values", "deploy:\r\n  path: \r\n  bins:\r\n  - one\r\n", {}, {"one"}},
  };
  for (const Case& c : cases) {
    // In the placeholder case the item holding {{ prefix }} is dropped whole, and /q/bin, once
    // quoted and once bare, is listed once.
    deployLists got = parseTopLevelDeploy(c.yaml);
    EXPECT_EQ(got.Path, c.path) << c.name;
    EXPECT_EQ(got.Bins, c.bins) << c.name;
  }
}

TEST(DeployMetadata, BuildYAMLSetsDeployVariablesAndPath) {
  const std::string yaml = "deploy:\n  path:\n    - /opt/tool/bin\n  bins: [tool, viewer]\n";
  simgDeployMetadata md = extractDeployMetadataTexts({}, yaml);
  // No script sets PATH here, so the YAML directory goes in front of the default search path.
  EXPECT_EQ(md.Env, (Env{"DEPLOY_PATH=/opt/tool/bin", "DEPLOY_BINS=tool:viewer", "PATH=/opt/tool/bin:" + kDefault}));

  // A script's DEPLOY_PATH is kept; PATH still takes the YAML list.
  md = extractDeployMetadataTexts({"export DEPLOY_PATH=/mine\nexport PATH=/usr/bin:/opt/tool/bin\n"}, yaml);
  // /opt/tool/bin already stands in the script's PATH and is not put in front again.
  EXPECT_EQ(md.Env, (Env{"DEPLOY_PATH=/mine", "PATH=/usr/bin:/opt/tool/bin", "DEPLOY_BINS=tool:viewer"}));
}

TEST(EnvEntries, MergeAndPrepend) {
  // The override lands on the later A and the earlier one stays; entries without a name or without
  // "=" are dropped from both lists.
  EXPECT_EQ(mergeEnvEntries({"A=1", "junk", "=x", "A=2", "B=3"}, {"A=9", "C=4", "bad", "=y"}),
            (Env{"A=1", "A=9", "B=3", "C=4"}));
  // /b is already there, the empty directory is skipped and the repeated /c goes in once.
  EXPECT_EQ(prependPathEnv({"PATH=/a::/b"}, {"/b", "/c", "", "/c"}), (Env{"PATH=/c:/a::/b"}));
  EXPECT_EQ(prependPathEnv({"X=1"}, {}), (Env{"X=1", "PATH=" + kDefault}));
  EXPECT_EQ(envValue({"AB=1", "A=2"}, "A"), "2");
}

}  // namespace
}  // namespace oci
