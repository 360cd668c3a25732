// values.h - checks of the values an operator gives the tools: institution
// and key codes, dates, SQL scripts split into statements, and the meaning
// of the library's result codes.
#pragma once

#include <string>
#include <vector>

namespace cli {

// An institution code, DEK code or BIN: blanks around it removed, then 1 to
// 11 printable characters (the width of the key tables' code columns).
bool check_code(const std::string &text, const char *what, std::string *trimmed,
                std::string *error);

// A date of the _th exports: exactly 14 digits yyyymmddhhmmss naming a real
// date and time.
bool check_date14(const std::string &text, std::string *error);

// A validity bound: yyyymmddhhmmss, yyyy-mm-dd or "yyyy-mm-dd hh:mm:ss";
// written to *out as "yyyy-mm-dd hh:mm:ss" (a bare date is 00:00:00, or
// 23:59:59 when endOfDay).
bool normalize_date(const std::string &text, bool endOfDay, std::string *out,
                    std::string *error);

// The statements of an SQL script, split at the semicolons that are
// outside quotes and comments; statements holding only comments and blanks
// are dropped.
std::vector<std::string> split_sql(const std::string &script);

// The meaning of a result code of the exports, for each code of
// tolvex_codes.h; for the statuses of the service and the HSM (1 to 95) a
// generic text, for a number the library does not give "unknown result
// code".
std::string result_meaning(int code);

}  // namespace cli
