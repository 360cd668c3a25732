// ini_entry.h - one value of tolvex.ini (or of another INI file).
#pragma once

// Both copy the value (at most 511 characters and its terminator) into out,
// which holds at least 512 bytes; they read the file at path, or without it
// the file of the active settings.
int read_ini_entry(const char *path, const char *section, const char *key, char *out);
int getConfigParam(const char *path, const char *section, const char *key, char *out);
int read_ini_entry(const char *section, const char *key, char *out);
int getConfigParam(const char *section, const char *key, char *out);
