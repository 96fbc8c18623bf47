// Command-line options: -name value, -name=value, with one or two dashes;
// parsing stops at the first argument that is not an option.
#include <string_view>

#include "cmd/qzvm/daemon.h"

namespace qzvm {

namespace {

// Asking for help takes the failure path too; fail compares against this value so that only the
// usage is printed, without an error line.
const base::Error ErrHelp = base::Error::New("flag: help requested");

void printUsage(const std::string& program, std::FILE* out) {
  // The default address is spelled out here by hand and must be kept equal to the one in options.
  std::string text = "Usage of " + program + ":\n" +
                     "  -addr string\n"
                     "    \tAddress to listen on (default \"localhost:0\")\n"
                     "  -cache-dir string\n"
                     "    \tCache directory\n";
  std::fputs(text.c_str(), out);
}

}  // namespace

base::Result<options> parseFlags(const std::string& program, const std::vector<std::string>& args,
                                 std::FILE* usageOut) {
  options opts;
  auto fail = [&](base::Error err) -> base::Result<options> {
    if (!(err == ErrHelp)) std::fputs((err.message() + "\n").c_str(), usageOut);
    printUsage(program, usageOut);
    return err;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // An empty argument, a lone "-" or a plain word ends the options; whatever follows is ignored
    // without an error.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string_view name = arg.substr(dashes);
    // For "---addr" two dashes are removed and "-addr" is left, which is refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(base::Errorf("bad flag syntax: %s", arg));
    }
    std::optional<std::string> value;
    // Only the first "=" splits, so "-addr=a=b" gives "a=b", and "-addr=" gives an empty value
    // that still counts as given.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    std::string* target = nullptr;
    if (name == "addr") {
      target = &opts.addr;
    } else if (name == "cache-dir") {
      target = &opts.cacheDir;
    } else if (name == "h" || name == "help") {
      return fail(ErrHelp);
    } else {
      return fail(base::Errorf("flag provided but not defined: -%s", name));
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(base::Errorf("flag needs an argument: -%s", name));
      // The next argument is taken even if it starts with a dash: "-addr -cache-dir" sets addr to
      // "-cache-dir".
      value = args[++i];
    }
    *target = *value;
  }
  return opts;
}

}  // namespace qzvm
