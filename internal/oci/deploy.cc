/*
 * Works out an image's environment, path directories and tool names from the text of its shell
 * scripts and build.yaml, without running a shell. extractSIMGDeployMetadata reads the texts out
 * of the image, extractDeployMetadataTexts turns them into settings, and applySIMGProfileEnv then
 * adds what a micromamba activation would set. Throughout, an environment is an ordered list of
 * NAME=value strings, changed through mergeEnvEntries and read through envValue. Script order
 * matters, since a later export replaces an earlier one. Lines that can't be interpreted are
 * skipped and unreadable files count as empty, so no error reaches the caller.
 */
#include "internal/oci/deploy.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/fsmeta/fsmeta.h"

namespace oci {
namespace {

constexpr std::string_view kEnvDir = "/.singularity.d/env";

// Keeps empty parts: "a,,b" gives three, and an empty string gives one empty part. The parts are
// views into s, so its storage must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool nameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

bool validEnvName(std::string_view s) {
  if (s.empty() || !nameStart(s[0])) return false;
  return std::all_of(s.begin(), s.end(), nameChar);
}

// The name of an "=" entry, or "" when it has none.
std::string_view entryName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(0, eq);
}

// Same first and last quote character (either kind): what lies between.
std::string_view unquote(std::string_view s) {
  // The length check keeps a lone quote character from counting as both its own opening and
  // closing quote.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

// Replaces every "$NAME", "${NAME}" (and "$NAME}", "${NAME") by its value
// among env; an unknown PATH is the default search path.
std::string expandReferences(std::string_view s, const std::vector<std::string>& env) {
  // One pass over s: a substituted value is appended and never scanned again, so a value holding
  // "$X" stays as it is and cannot cause a loop.
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$') {
      out += s[i++];
      continue;
    }
    size_t start = i + 1;
    // The brace is stepped over only when a name follows it, so "${1}" and "$(" are copied through
    // unchanged.
    if (start < s.size() && s[start] == '{' && start + 1 < s.size() && nameStart(s[start + 1])) ++start;
    if (start >= s.size() || !nameStart(s[start])) {
      out += s[i++];
      continue;
    }
    size_t end = start;
    while (end < s.size() && nameChar(s[end])) ++end;
    std::string_view name = s.substr(start, end - start);
    // A closing brace is taken whether or not one was opened: with A=/x, both "${A}/bin" and
    // "$A}/bin" become "/x/bin".
    if (end < s.size() && s[end] == '}') ++end;
    std::string value = envValue(env, name);
    if (value.empty() && name == "PATH") value = std::string(kDefaultSearchPath);
    out += value;
    i = end;
  }
  return out;
}

// Keeps the first of equal values, compared after trimming, so the order of preference survives.
std::vector<std::string> dedupeNonEmpty(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    std::string t(base::TrimSpace(v));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::string normalizeYAMLScalar(std::string_view value) {
  value = base::TrimSpace(value);
  // The trailing comment goes before the quotes do, because unquote needs the closing quote to be
  // the last character: '"tool" # main' is first cut to '"tool"', then to 'tool'.
  if (size_t c = value.find(" #"); c != std::string_view::npos) value = base::TrimSpace(value.substr(0, c));
  value = unquote(value);
  // A template placeholder is no value yet.
  if (value.find("{{") != std::string_view::npos || value.find("}}") != std::string_view::npos) return "";
  return std::string(base::TrimSpace(value));
}

// A bare scalar counts as a list of one, so "bins: tool" and "bins: [tool]" read alike. Empty
// items and placeholders are dropped.
std::vector<std::string> parseInlineYAMLList(std::string_view value) {
  value = base::TrimSpace(value);
  std::vector<std::string> out;
  if (value.empty() || value == "[]") return out;
  if (value.front() == '[' && value.back() == ']') {
    for (std::string_view part : split(base::TrimSpace(value.substr(1, value.size() - 2)), ',')) {
      std::string item = normalizeYAMLScalar(part);
      if (!item.empty()) out.push_back(std::move(item));
    }
    return out;
  }
  std::string item = normalizeYAMLScalar(value);
  if (!item.empty()) out.push_back(std::move(item));
  return out;
}

// One entry may hold several directories separated by commas: "/a, /b" adds both.
void appendPathEntries(std::vector<std::string>& dst, const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    for (std::string_view part : split(e, ',')) {
      part = base::TrimSpace(part);
      if (!part.empty()) dst.emplace_back(part);
    }
  }
}

bool isDirInImage(const imagefs::DirPtr& root, const std::string& path) {
  base::Result<imagefs::Entry> e = imagefs::LookupPath(root, path);
  return e && e->Dir;
}

std::vector<std::string> singularityEnvFiles(const imagefs::DirPtr& root) {
  base::Result<imagefs::Entry> dir = imagefs::LookupPath(root, kEnvDir);
  base::Result<std::vector<imagefs::DirEnt>> ents =
      dir && dir->Dir ? dir->Dir->ReadDir() : base::Result<std::vector<imagefs::DirEnt>>(base::ErrNotExist);
  // When the directory can't be listed, the usual script names are tried instead; those that don't
  // exist later read as empty text.
  if (!ents) {
    return {"/.singularity.d/env/10-docker.sh", "/.singularity.d/env/10-docker2singularity.sh",
            "/.singularity.d/env/90-environment.sh"};
  }
  std::vector<std::string> out;
  for (const imagefs::DirEnt& e : *ents) {
    if (e.Name.ends_with(".sh")) out.push_back(std::string(kEnvDir) + "/" + e.Name);
  }
  // Directory order isn't relied on. Sorting puts "10-" ahead of "90-", and the later script wins
  // when both export a name.
  std::sort(out.begin(), out.end());
  return out;
}

// Returns "" for a missing file, for a directory or other special file, and when the read fails. A
// file longer than maxSIMGMetadataFileSize is cut there.
std::string readImageText(const imagefs::DirPtr& root, const std::string& path) {
  base::Result<imagefs::Entry> e = imagefs::LookupPath(root, path);
  if (!e || !e->File) return "";
  imagefs::FileStat st = e->File->Stat();
  if ((st.Mode & fsmeta::ModeType) != 0) return "";
  uint64_t n = std::min<uint64_t>(st.Size, maxSIMGMetadataFileSize);
  base::Result<std::vector<uint8_t>> data = e->File->ReadAt(0, static_cast<uint32_t>(n));
  if (!data) return "";
  return std::string(data->begin(), data->end());
}

// A plain text match, tried on every line that isn't a comment, so a mention inside a longer
// command counts too.
bool singularityEnvSourcesMicromamba(const std::vector<std::string>& envTexts) {
  for (const std::string& text : envTexts) {
    for (std::string_view line : split(text, '\n')) {
      line = base::TrimSpace(line);
      if (line.starts_with("#")) continue;
      if (line.find("micromamba.sh") != std::string_view::npos ||
          line.find("micromamba activate") != std::string_view::npos) {
        return true;
      }
    }
  }
  return false;
}

// Candidates run from the most specific to the usual install places, and the first with a bin
// directory wins. The result is "" when none has one.
std::string findMicromambaRoot(const imagefs::DirPtr& root, const std::vector<std::string>& env) {
  std::vector<std::string> candidates = {envValue(env, "MAMBA_ROOT_PREFIX"), envValue(env, "CONDA_PREFIX")};
  std::string xdg = envValue(env, "XDG_DATA_HOME");
  if (!xdg.empty()) {
    while (!xdg.empty() && xdg.back() == '/') xdg.pop_back();
    candidates.push_back(xdg + "/mamba");
  }
  candidates.push_back("/opt/conda");
  candidates.push_back("/opt/mamba");
  // Dropping empty candidates matters here: an unset variable would otherwise test "/bin" and
  // could make the image's own root the prefix.
  for (const std::string& c : dedupeNonEmpty(candidates)) {
    if (isDirInImage(root, c + "/bin")) return c;
  }
  return "";
}

std::vector<std::string> applySIMGProfileEnv(const imagefs::DirPtr& root, const std::vector<std::string>& env,
                                             const std::vector<std::string>& envTexts) {
  if (!singularityEnvSourcesMicromamba(envTexts)) return env;
  std::string prefix = findMicromambaRoot(root, env);
  if (prefix.empty()) return env;
  std::vector<std::string> updates;
  // Values the scripts exported are kept; only an unset or empty variable gets the prefix that was
  // found.
  if (envValue(env, "MAMBA_ROOT_PREFIX").empty()) updates.push_back("MAMBA_ROOT_PREFIX=" + prefix);
  if (envValue(env, "CONDA_PREFIX").empty()) updates.push_back("CONDA_PREFIX=" + prefix);
  std::vector<std::string> out = mergeEnvEntries(env, updates);
  std::vector<std::string> dirs;
  for (const char* sub : {"/bin", "/condabin"}) {
    if (isDirInImage(root, prefix + sub)) dirs.push_back(prefix + sub);
  }
  return prependPathEnv(out, dirs);
}

}  // namespace

std::string envValue(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& e : env) {
    // The "=" must follow the name directly, so looking up PATH doesn't match "PATH_INFO=x". An
    // absent name and an empty value both give "".
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return "";
}

// An override takes the place of the entry it replaces and a new name goes to the end: A=1, B=2
// merged with A=3, C=4 gives A=3, B=2, C=4. Entries with no "=" or no name are dropped from both
// lists.
std::vector<std::string> mergeEnvEntries(const std::vector<std::string>& base,
                                         const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  for (const std::string& e : base) {
    if (!entryName(e).empty()) out.push_back(e);
  }
  for (const std::string& o : overrides) {
    std::string_view name = entryName(o);
    if (name.empty()) continue;
    auto it = std::find_if(out.rbegin(), out.rend(), [&](const std::string& e) { return entryName(e) == name; });
    if (it != out.rend()) {
      *it = o;
    } else {
      out.push_back(o);
    }
  }
  return out;
}

// A directory already on the path keeps its position: adding /opt/a and /bin to "/usr/bin:/bin"
// gives "/opt/a:/usr/bin:/bin". With PATH unset or empty, the default search path is extended, so
// the system directories stay reachable.
std::vector<std::string> prependPathEnv(const std::vector<std::string>& env, const std::vector<std::string>& dirs) {
  std::string current = envValue(env, "PATH");
  if (current.empty()) current = std::string(kDefaultSearchPath);
  std::vector<std::string> parts;
  for (std::string_view p : split(current, ':')) parts.emplace_back(p);
  std::vector<std::string> front;
  for (const std::string& d : dirs) {
    if (d.empty() || std::find(parts.begin(), parts.end(), d) != parts.end() ||
        std::find(front.begin(), front.end(), d) != front.end()) {
      continue;
    }
    front.push_back(d);
  }
  front.insert(front.end(), parts.begin(), parts.end());
  return mergeEnvEntries(env, {"PATH=" + join(front, ":")});
}

// Returns false, leaving out untouched, when the value can't be worked out from text alone; the
// caller then skips that export.
bool parseSingularityEnvValue(std::string_view value, const std::vector<std::string>& env, std::string& out) {
  std::string_view v = unquote(value);
  if (v.starts_with("${") && v.ends_with("}") && v.size() >= 3) {
    std::string_view inner = v.substr(2, v.size() - 3);
    // The name is not consulted: the default form always yields its fallback.
    if (size_t at = inner.find(":-"); at != std::string_view::npos) {
      std::string_view fallback = inner.substr(at + 2);
      std::string_view literal = unquote(fallback);
      // A shorter literal means quotes were removed, and a quoted fallback is taken as it stands:
      // "${X:-'$A'}" gives "$A", while "${X:-$A/bin}" has its reference replaced.
      out = literal.size() != fallback.size() ? std::string(literal) : expandReferences(fallback, env);
      return true;
    }
  }
  // Command substitution and multi-line values need a shell.
  if (v.find('`') != std::string_view::npos || v.find('\n') != std::string_view::npos) return false;
  out = expandReferences(v, env);
  return true;
}

std::vector<std::string> parseSingularityEnvExports(std::string_view text) {
  std::vector<std::string> exports;
  for (std::string_view line : split(text, '\n')) {
    line = base::TrimSpace(line);
    if (!line.starts_with("export ")) continue;
    line = base::TrimSpace(line.substr(7));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = base::TrimSpace(line.substr(0, eq));
    if (!validEnvName(name)) continue;
    std::string value;
    // References see only the exports above them in the same text. "export A=/x" followed by
    // "export B=$A/bin" gives B=/x/bin; in the opposite order B would be "/bin".
    if (!parseSingularityEnvValue(base::TrimSpace(line.substr(eq + 1)), exports, value)) continue;
    // Kept merged as it grows, so a reference sees a repeated name's latest value.
    exports = mergeEnvEntries(exports, {std::string(name) + "=" + value});
  }
  return exports;
}

// Reads by indentation just the part of YAML it needs: a top-level deploy key, with path and bins
// two spaces below it, each as an inline value or a list of "- " items.
deployLists parseTopLevelDeploy(std::string_view text) {
  bool inDeploy = false;
  std::string list;
  deployLists out;
  for (std::string_view line : split(text, '\n')) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty() || trimmed.starts_with("#")) continue;
    size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    // Any unindented line ends the section before it. Only a bare "deploy" key opens the wanted
    // one, and clearing list keeps later items from joining an old key.
    if (indent == 0) {
      std::string_view key = trimmed;
      if (key.ends_with(":")) key.remove_suffix(1);
      inDeploy = key == "deploy";
      list.clear();
      continue;
    }
    if (!inDeploy) continue;
    if (indent == 2 && trimmed.ends_with(":")) {
      std::string_view key = trimmed.substr(0, trimmed.size() - 1);
      // Another key, such as "env:", clears list, so the items under it are ignored.
      list = key == "path" || key == "bins" ? std::string(key) : "";
    } else if (size_t colon = trimmed.find(':'); indent == 2 && colon != std::string_view::npos) {
      list = std::string(base::TrimSpace(trimmed.substr(0, colon)));
      std::string_view value = base::TrimSpace(trimmed.substr(colon + 1));
      if (list == "path") appendPathEntries(out.Path, parseInlineYAMLList(value));
      if (list == "bins") {
        std::vector<std::string> bins = parseInlineYAMLList(value);
        out.Bins.insert(out.Bins.end(), bins.begin(), bins.end());
      }
    } else if (!list.empty() && trimmed.starts_with("- ")) {
      // An item belongs to the last key seen, however deep it is indented. A placeholder such as
      // "{{ x }}" normalizes to "" and is skipped.
      std::string item(base::TrimSpace(normalizeYAMLScalar(trimmed.substr(2))));
      if (item.empty()) continue;
      if (list == "bins") out.Bins.push_back(item);
      if (list == "path") appendPathEntries(out.Path, {item});
    }
  }
  out.Path = dedupeNonEmpty(out.Path);
  out.Bins = dedupeNonEmpty(out.Bins);
  return out;
}

simgDeployMetadata extractDeployMetadataTexts(const std::vector<std::string>& envTexts, std::string_view buildYAML) {
  std::vector<std::string> env;
  for (const std::string& text : envTexts) env = mergeEnvEntries(env, parseSingularityEnvExports(text));
  deployLists deploy = parseTopLevelDeploy(buildYAML);
  // An export in the scripts outranks build.yaml, which only fills in a DEPLOY_PATH or DEPLOY_BINS
  // that is unset or empty.
  if (!deploy.Path.empty() && envValue(env, "DEPLOY_PATH").empty()) {
    env = mergeEnvEntries(env, {"DEPLOY_PATH=" + join(deploy.Path, ":")});
  }
  if (!deploy.Bins.empty() && envValue(env, "DEPLOY_BINS").empty()) {
    env = mergeEnvEntries(env, {"DEPLOY_BINS=" + join(deploy.Bins, ":")});
  }
  // PATH gets the build.yaml directories even when the scripts set DEPLOY_PATH themselves. A path
  // of /opt/t/bin with no PATH exported gives "/opt/t/bin:" and the default search path.
  if (!deploy.Path.empty()) env = prependPathEnv(env, deploy.Path);
  return {std::move(env), std::move(deploy.Path), std::move(deploy.Bins)};
}

simgDeployMetadata extractSIMGDeployMetadata(const imagefs::DirPtr& root) {
  std::vector<std::string> texts;
  for (const std::string& path : singularityEnvFiles(root)) texts.push_back(readImageText(root, path));
  simgDeployMetadata out = extractDeployMetadataTexts(texts, readImageText(root, "/build.yaml"));
  // Needs the raw texts, since activation lines aren't exports and leave no trace in Env. Running
  // last, it puts new micromamba directories ahead of the deploy ones on PATH.
  out.Env = applySIMGProfileEnv(root, out.Env, texts);
  return out;
}

}  // namespace oci
