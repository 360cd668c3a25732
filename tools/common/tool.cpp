// tool.cpp - the runner of the operator tools and their command conventions.
#include "tool.h"

#include <cstdio>
#include <cstring>

#include "io.h"

namespace cli {
namespace {

const Option kHelp = {"help", 'h', nullptr, "show this help and exit"};
const Option kVersion = {"version", 'V', nullptr, "show the version and exit"};

std::string where(const Context &r) {
  return r.cmd ? std::string(r.tool) + " " + r.cmd->name : std::string(r.tool);
}

std::vector<Option> common_options(const ToolInfo &info) {
  std::vector<Option> all = info.globals;
  all.push_back(kHelp);
  return all;
}

void print_help(const ToolInfo &info, const std::vector<CommandInfo> &commands) {
  std::printf("usage: %s %s COMMAND [OPTIONS] [ARGS]\n       %s --help | --version | COMMAND --help\n\n%s\n\nCommands:\n",
              info.name, info.synopsis, info.name, info.description);
  for (const CommandInfo &c : commands) std::printf("  %-18s %s\n", c.name, c.summary);
  std::vector<Option> top = common_options(info);
  top.push_back(kVersion);
  std::printf("\nOptions:\n%s", option_help(top).c_str());
}

}  // namespace

bool begin_run(const ToolInfo &info, const std::vector<CommandInfo> &commands, int argc,
               char **argv, Context *r, std::size_t *which, int *status) {
  r->tool = info.name;
  const std::vector<std::string> args(argv, argv + argc);
  std::vector<Option> top = common_options(info);
  top.push_back(kVersion);
  std::string error;
  Parsed global;
  if (!parse(top, args, 1, true, &global, &error)) {
    *status = usage_error(*r, error);
    return false;
  }
  if (global.has("version")) {
    std::printf("%s\n", info.version.c_str());
    *status = kExitOk;
    return false;
  }
  if (global.has("help")) {
    print_help(info, commands);
    *status = kExitOk;
    return false;
  }
  if (global.positional.empty()) {
    *status = usage_error(*r, "no command given");
    return false;
  }
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (global.positional[0] == commands[i].name) {
      r->cmd = &commands[i];
      *which = i;
    }
  }
  if (!r->cmd) {
    *status = usage_error(*r, "unknown command '" + global.positional[0] + "'");
    return false;
  }
  const std::vector<Option> options = with_common(*r->cmd->options, common_options(info));
  if (!parse_command(global, options, &r->opt, &error)) {
    *status = usage_error(*r, error);
    return false;
  }
  if (r->opt.has("help")) {
    const std::string help = command_help(info.name, r->cmd->name, r->cmd->synopsis,
                                          r->cmd->summary, options);
    std::fputs(help.c_str(), stdout);
    *status = kExitOk;
    return false;
  }
  for (const char *name : info.fileOptions) {
    if (r->opt.has(name)) r->opt.values[name] = absolute(r->opt.get(name));
  }
  return true;
}

int usage_error(const Context &r, const std::string &what) {
  return usage_error(where(r), what);
}

int failure(const Context &r, const std::string &what) {
  std::fprintf(stderr, "%s: %s\n", where(r).c_str(), what.c_str());
  return kExitFailure;
}

void warning(const Context &r, const std::string &what) {
  std::fprintf(stderr, "%s: warning: %s\n", where(r).c_str(), what.c_str());
}

bool int_option(const Context &r, const char *name, long long min, long long max,
                long long fallback, int *out, int *status) {
  long long v = 0;
  std::string error;
  if (!int_option(r.opt, name, min, max, fallback, &v, &error)) {
    *status = usage_error(r, error);
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

bool no_positional(const Context &r, int *status) {
  if (r.opt.positional.empty()) return true;
  *status = usage_error(r, "unexpected argument '" + r.opt.positional[0] + "'");
  return false;
}

bool from_hex(const std::string &text, std::string *out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                     : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out->push_back(static_cast<char>(v));
  }
  return true;
}

void trim_line_end(std::string *s) {
  while (!s->empty() && std::strchr(" \t\r\n", s->back())) s->pop_back();
}

bool read_data(const Context &r, std::size_t max, bool hexArg, std::string *data, int *status) {
  const auto &pos = r.opt.positional;
  std::string error;
  if (pos.size() > 1) {
    *status = usage_error(r, "one DATA argument at most");
    return false;
  }
  if (!pos.empty() && r.opt.has("in")) {
    *status = usage_error(r, "give DATA or --in, not both");
    return false;
  }
  const bool hex = hexArg && (!pos.empty() || r.opt.has("hex"));
  if (!pos.empty() && pos[0] != "-") {
    *data = pos[0];
  } else if (!read_input(r.opt.has("in") ? r.opt.get("in") : "-", hex ? 2 * max + 2 : max, data,
                         &error)) {
    *status = failure(r, error);
    return false;
  }
  if (hex) {
    trim_line_end(data);
    std::string bytes;
    const bool ok = from_hex(*data, &bytes);
    wipe(data);
    if (!ok) {
      *status = usage_error(r, "the input is not hexadecimal text (pairs of 0-9, A-F)");
      return false;
    }
    *data = bytes;
    wipe(&bytes);
  }
  if (data->size() > max) {
    wipe(data);
    *status = failure(r, "the data is longer than " + std::to_string(max) + " bytes");
    return false;
  }
  return true;
}

bool emit(const Context &r, const char *option, const std::string &value, bool binary) {
  std::string error;
  bool ok;
  if (r.opt.has(option)) {
    ok = write_output(r.opt.get(option), value, &error);
  } else {
    std::string shown = (binary ? to_hex(value) : value) + "\n";
    ok = write_output("-", shown, &error);
    wipe(&shown);
  }
  if (!ok) failure(r, error);
  return ok;
}

}  // namespace cli
