// options.cpp - the checks of the options and the data the command groups
// share.
#include <cstring>

#include "cli.h"
#include "io.h"
#include "run.h"
#include "values.h"

namespace tvx {

using cli::failure;
using cli::usage_error;

bool read_data(Run &r, std::string *data, int *status) {
  return cli::read_data(r, kMaxInput, false, data, status);
}

// Exactly one of the two forms must be given, so equal flags cover both bad cases: neither given
// and both given. A false return leaves the exit status in *status; true leaves *status alone.
bool read_text_option(Run &r, const std::string &name, std::string *out, int *status) {
  const bool inlineGiven = r.opt.has(name), fileGiven = r.opt.has(name + "-file");
  if (inlineGiven == fileGiven) {
    *status = usage_error(r, "give one of --" + name + " and --" + name + "-file");
    return false;
  }
  if (inlineGiven) {
    *out = r.opt.get(name);
  } else {
    std::string error;
    if (!cli::read_input(r.opt.get(name + "-file"), kMaxInput, out, &error)) {
      *status = failure(r, error);
      return false;
    }
    // Only the file form is trimmed; an inline value is passed on as typed.
    cli::trim_line_end(out);
  }
  return true;
}

// A zero or negative n gives an empty string without reading p; cast unchecked, -1 would become a
// huge size.
std::string out_text(const char *p, int n) {
  return n > 0 ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

bool date_option(Run &r, std::string *date, int *status) {
  // A missing --date counts as success and leaves *date as the caller set it.
  if (!r.opt.has("date")) return true;
  std::string error;
  if (!cli::check_date14(r.opt.get("date"), &error)) {
    *status = usage_error(r, "--date: " + error);
    return false;
  }
  *date = r.opt.get("date");
  return true;
}

bool code_option(Run &r, const char *name, std::string *out, int *status) {
  if (!r.opt.has(name)) {
    *status = usage_error(r, std::string("--") + name + " is required");
    return false;
  }
  std::string error;
  if (!cli::check_code(r.opt.get(name), (std::string("--") + name).c_str(), out, &error)) {
    *status = usage_error(r, error);
    return false;
  }
  return true;
}

// Takes the word or its index, so "double" and "1" both give 1. Without a match *out is unchanged.
bool dek_length(const std::string &name, int *out) {
  static const char *const kNames[] = {"single", "double", "triple"};
  for (int i = 0; i < 3; ++i) {
    if (name == kNames[i] || name == std::to_string(i)) {
      *out = i;
      return true;
    }
  }
  return false;
}

bool exponent_option(Run &r, long *out, int *status) {
  long long exponent = 0;
  std::string error;
  // The upper bound keeps the later cast to long lossless even where long has 32 bits.
  if (!cli::int_option(r.opt, "exponent", 3, 0x7FFFFFFFLL, 65537, &exponent, &error)) {
    *status = usage_error(r, error);
    return false;
  }
  if (exponent % 2 == 0) {
    *status = usage_error(r, "--exponent: an RSA exponent is odd");
    return false;
  }
  *out = static_cast<long>(exponent);
  return true;
}

}  // namespace tvx
