// varios.h - fixed-width text and hexadecimal helpers, and the per-thread
// result latches read by getResponse.
#pragma once

#include <cstddef>

namespace tolvex {
struct Latches;
}  // namespace tolvex

int copy_n(char *dst, const char *src, int n);
int append_n(char *dst, const char *src, int n);
int ltrim(char *text);
int rtrim(char *text);
int trim(char *text);
int upper_str(char *text);
int upper_n(char *buf, int n);
int fill_n(char *buf, char c, int n);
int is_hex_text(const char *text);
// get_envi_file: dst = value of var, "/" and file; -1 (dst unchanged) when
// var is not set or the path does not fit size characters with terminator.
// The three-argument form assumes a buffer of kEnviFileSize.
constexpr std::size_t kEnviFileSize = 1024;
int get_envi_file(const char *var, const char *file, char *dst, std::size_t size);
int get_envi_file(const char *var, const char *file, char *dst);
int bin_to_hex2(const void *bytes, int length, char *dst);
// The first n characters of text as n / 2 bytes, rounded up (an odd text
// ends as if followed by "0"); every byte is written, a character that is no
// hexadecimal digit giving a meaningless nibble (callers that need a valid
// key check the text first). 0, or -1 for a negative n.
int hex2_to_bin(void *dst, const char *text, int n);
long hex_to_int(const char *text);
// true when the first 14 characters of text are digits that form a date
// and time of the calendar, yyyymmddhhmmss (year 1753 on, month 01-12, the
// month's days, leap years counted, hours 00-23, minutes and seconds 00-59).
bool is_date14(const char *text);

// The thread's result latches, for code running outside any call (tests,
// tools): the database manager's forms without a state record there
// (putDBError, putRACALError), and a call made outside an export
// (racal::OutsideCall) takes them in at its start and gives what it
// latched back at its end. An export's call never touches them.
void putDBError(long code);
void putRACALError(int code);
// Reads and clears both latches: returns true and the code when one is set
// (the database latch first, as 99).
bool takeLatchedError(int *code);
// true when a database failure was latched on this thread and not yet read.
bool dbErrorLatched();
void clearLatches();
// Moves the thread's latches into into (the thread's are cleared).
void takeThreadLatches(tolvex::Latches &into);
// Adds from to the thread's latches and clears from.
void giveThreadLatches(tolvex::Latches &from);
// The latches above, where a database state made for a caller outside any
// call latches.
tolvex::Latches &threadLatches();
