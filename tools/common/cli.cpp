// cli.cpp - option parsing and number checks of the operator tools.
#include "cli.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace cli {
namespace {

// Turns an operator tool's argument list into option values and positional words, checks numeric
// options and builds the help text. A tool with subcommands parses twice: parse with
// stopAtPositional takes the global options and leaves the command word and the rest in
// positional, then parse_command reads that rest from index 1. Values are stored under the long
// option name, whichever spelling was typed. Failures come back as false with a message in error.
const Option *find_long(const std::vector<Option> &options, const std::string &name) {
  for (const Option &o : options) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

const Option *find_short(const std::vector<Option> &options, char c) {
  for (const Option &o : options) {
    if (o.shortName != 0 && o.shortName == c) return &o;
  }
  return nullptr;
}

}  // namespace

// Values stored before a failing argument stay in out, so a caller must not use out after false. A
// repeated option keeps its last value.
bool parse(const std::vector<Option> &options, const std::vector<std::string> &args,
           std::size_t first, bool stopAtPositional, Parsed *out, std::string *error) {
  bool optionsEnded = false;
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      // "-" alone is a word (standard input).
      if (stopAtPositional && !optionsEnded) {
        // The word and everything after it stay unparsed, options included, because they belong to
        // the command's own option table.
        out->positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return true;
      }
      out->positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      if (stopAtPositional) {
        out->positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i + 1), args.end());
        return true;
      }
      continue;
    }
    const Option *opt = nullptr;
    std::string shown;
    bool inlineValue = false;
    std::string value;
    if (a[1] == '-') {
      std::string name = a.substr(2);
      std::size_t eq = name.find('=');
      // The first '=' splits, so "--name=a=b" gives the value "a=b". "--name=" supplies an empty
      // value and does not consume the next argument.
      if (eq != std::string::npos) {
        inlineValue = true;
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      shown = "--" + name;
      opt = find_long(options, name);
    } else {
      shown = a.substr(0, 2);
      // Short options are neither bundled nor joined to a value: "-n5" is reported as unknown,
      // while "-n 5" works.
      opt = a.size() == 2 ? find_short(options, a[1]) : nullptr;
      if (a.size() != 2) shown = a;
    }
    if (!opt) {
      *error = "unknown option '" + shown + "'";
      return false;
    }
    if (!opt->valueName) {
      if (inlineValue) {
        *error = "option '--" + std::string(opt->name) + "' takes no value";
        return false;
      }
      out->values[opt->name] = "";
      continue;
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) {
        *error = "option '--" + std::string(opt->name) + "' needs a value (" + opt->valueName + ")";
        return false;
      }
      // The next argument is taken whatever it looks like, so a value may start with a dash, as in
      // "-5".
      value = args[++i];
    }
    out->values[opt->name] = value;
  }
  return true;
}

bool parse_int(const std::string &text, long long min, long long max, long long *out) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Twenty characters are enough for the smallest 64-bit number, -9223372036854775808. A lone sign
  // or empty text is refused here too.
  if (i == text.size() || text.size() > 20) return false;
  // strtoll would skip leading blanks; this check refuses them.
  for (std::size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
  }
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || !end || *end != '\0') return false;
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

// The fallback is stored without a range check, so it may lie outside min..max, for instance to
// mark an absent option.
bool int_option(const Parsed &p, const std::string &name, long long min, long long max,
                long long fallback, long long *out, std::string *error) {
  if (!p.has(name)) {
    *out = fallback;
    return true;
  }
  const std::string v = p.get(name);
  if (parse_int(v, min, max, out)) return true;
  *error = "--" + name + ": '" + v + "' is not a number from " + std::to_string(min) + " to " +
           std::to_string(max);
  return false;
}

std::string option_help(const std::vector<Option> &options) {
  std::vector<std::string> left;
  std::size_t width = 0;
  for (const Option &o : options) {
    std::string s = "  ";
    s += o.shortName ? std::string("-") + o.shortName + ", " : std::string("    ");
    s += "--";
    s += o.name;
    if (o.valueName) {
      s += ' ';
      s += o.valueName;
    }
    width = s.size() > width ? s.size() : width;
    left.push_back(s);
  }
  std::string out;
  for (std::size_t i = 0; i < options.size(); ++i) {
    // width is the longest left column, so the subtraction cannot wrap. With width 20, a
    // 14-character entry gets 8 spaces.
    out += left[i] + std::string(width + 2 - left[i].size(), ' ') + options[i].help + "\n";
  }
  return out;
}

int usage_error(const std::string &tool, const std::string &what) {
  std::fprintf(stderr, "%s: %s (see '%s --help')\n", tool.c_str(), what.c_str(), tool.c_str());
  return kExitUsage;
}

// The tool's own options come first, so they win a lookup when a common option has the same name.
std::vector<Option> with_common(const std::vector<Option> &own,
                                const std::vector<Option> &common) {
  std::vector<Option> all = own;
  all.insert(all.end(), common.begin(), common.end());
  return all;
}

std::string command_help(const std::string &tool, const char *name, const char *synopsis,
                         const char *summary, const std::vector<Option> &options) {
  const std::string args = *synopsis ? std::string(" ") + synopsis : std::string();
  return "usage: " + tool + " " + name + args + "\n\n" + summary +
         ".\n\nOptions:\n" + option_help(options);
}

bool parse_command(const Parsed &global, const std::vector<Option> &options, Parsed *out,
                   std::string *error) {
  if (!parse(options, global.positional, 1, false, out, error)) return false;
  for (const auto &kv : global.values) {
    // A value given after the command word overrides the same option given before it.
    if (!out->has(kv.first)) out->values[kv.first] = kv.second;
  }
  return true;
}

// Only prefixes the current directory: "..", symbolic links and existence are not examined. If the
// directory cannot be read, the path comes back relative.
std::string absolute(const std::string &path) {
  if (path.empty() || path == "-" || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace cli
