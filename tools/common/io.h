// io.h - input and output of the operator tools: secrets from standard
// input or a terminal prompt without echo, data from files or standard
// input with a size bound, results to files, and hexadecimal text.
#pragma once

#include <cstddef>
#include <string>

namespace cli {

// Reads one secret line. On a terminal: prompt on standard error with echo
// off (asked twice when confirm, and both must match); otherwise the first
// line of standard input. The line end is removed. False with *error when
// nothing was read, the entries differ, or the line exceeds maxLen.
bool read_secret(const char *prompt, bool confirm, std::size_t maxLen, std::string *out,
                 std::string *error);

// Whole file (or standard input for "-") of at most maxLen bytes; false
// with *error naming the file when it cannot be read or is larger.
bool read_input(const std::string &path, std::size_t maxLen, std::string *out,
                std::string *error);

// True when path names a regular file; else false with *error
// ("PATH: No such file or directory", "PATH: not a regular file").
bool regular_file(const std::string &path, std::string *error);

// Writes data to path (standard output for "-"). A file is written by the
// secret-file writer: a new file of mode 0600 replaces path whole (an
// existing file's mode does not carry over to the result). A path that
// names something else (a FIFO, a terminal, /dev/stdout) is written in
// place. False with *error.
bool write_output(const std::string &path, const std::string &data, std::string *error);

// Creates a password key file: 16 random bytes as 32 hexadecimal digits
// and a line end, mode 0600; an existing file is never overwritten. False
// with *error.
bool create_key_file(const std::string &path, std::string *error);

// Fills out with n bytes of the system's random source.
bool random_bytes(unsigned char *out, std::size_t n);

// Upper-case hexadecimal text of bytes.
std::string to_hex(const std::string &bytes);

// Wipes a string's characters before it is released.
void wipe(std::string *s);

}  // namespace cli
