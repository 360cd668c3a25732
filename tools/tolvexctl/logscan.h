// logscan.h - the reasons the library logged for a failure of this run,
// read back from its day's log: the error entries of this process written
// since the run began (the driver's diagnostic records, a setting cut to
// its limit), so tolvexctl can print them beside the result code.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tvx {

// The error messages of process pid in logText written at or after
// sinceSecond (seconds since midnight), oldest first, without repeats and
// without the framing lines of a diagnostic dump; a diagnostic record
// becomes "SQLSTATE: description". With sourceFile only the entries
// written by that source file ("Config.cpp").
std::vector<std::string> log_reasons(const std::string &logText, unsigned long pid,
                                     int sinceSecond, const char *sourceFile = nullptr);

// The last maxBytes of the file at path (all of a smaller one); "" when it
// cannot be read. A cut first line is dropped.
std::string read_tail(const std::string &path, std::size_t maxBytes);

// The log file of the library for the work directory and a date:
// dir/tolvsecYYYYMMDD.log.
std::string log_path(const std::string &workDir, int year, int month, int day);

}  // namespace tvx
