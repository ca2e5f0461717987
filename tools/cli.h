// cli.h -- the tool's small command-line parser: GNU-style options anywhere
// among the arguments ("--name value", "--name=value", "-x value", flags),
// "--" ends the options.
#ifndef RIMLA_TOOL_CLI_H
#define RIMLA_TOOL_CLI_H

#include <map>
#include <string>
#include <vector>

namespace rimla_tool {

// Splits a command line into named options and positional words, guided by a table of OptionSpec
// rows. ParseArguments walks argv once, left to right, finds each option by long name or letter
// and stores it under the long name, so both spellings fill the same map entry. It returns at the
// first bad option with the reason in error, leaving what was parsed earlier in place, so error
// has to be looked at first.
struct OptionSpec {
  const char* name;  // long name without "--"
  char letter;       // short name, or 0
  bool takesValue;
};

struct Arguments {
  std::map<std::string, std::string> options;  // by long name; flags hold "1"
  std::vector<std::string> positional;
  std::string error;  // empty when the arguments parsed

  bool has(const std::string& name) const { return options.count(name) != 0; }
  std::string get(const std::string& name, const std::string& fallback = "") const {
    auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
  }
};

// Parses argv[first..argc).  "--help" and "-h" are always known.
inline Arguments ParseArguments(int argc, char** argv, int first,
                                const std::vector<OptionSpec>& specs) {
  Arguments out;
  auto byName = [&](const std::string& name) -> const OptionSpec* {
    for (const auto& known : specs)
      if (name == known.name) return &known;
    return nullptr;
  };
  auto byLetter = [&](char letter) -> const OptionSpec* {
    for (const auto& known : specs)
      if (known.letter != 0 && letter == known.letter) return &known;
    return nullptr;
  };
  bool optionsEnded = false;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" or an empty argument is positional, but "-5" is looked up as the letter 5.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      out.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      out.options["help"] = "1";
      continue;
    }
    const OptionSpec* known = nullptr;
    std::string value;
    bool inlineValue = false;
    if (arg[1] == '-') {
      std::string name = arg.substr(2);
      // Only the first "=" splits: "--set=Lvl=3" gives the name "set" and the value "Lvl=3".
      std::size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        inlineValue = true;
      }
      known = byName(name);
    } else if (arg.size() == 2) {
      // Letters cannot be bundled or joined to a value: "-xv" leaves known null and is refused.
      known = byLetter(arg[1]);
    }
    if (known == nullptr) {
      out.error = "unknown option '" + arg + "'";
      return out;
    }
    if (!known->takesValue) {
      if (inlineValue) {
        out.error = "option --" + std::string(known->name) + " takes no value";
        return out;
      }
      out.options[known->name] = "1";
      continue;
    }
    if (!inlineValue) {
      if (i + 1 >= argc) {
        out.error = "option --" + std::string(known->name) + " needs a value";
        return out;
      }
      // The next argument is taken as it stands, even "--" or one starting with "-".
      value = argv[++i];
    }
    out.options[known->name] = value;
  }
  return out;
}

}  // namespace rimla_tool

#endif  // RIMLA_TOOL_CLI_H
