// Config.h - reading tolvex.ini into the settings value (settings/Settings.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "settings/Settings.h"
#include "settings/hsm_hosts.h"  // parse_hsm_hosts

// getConfigFilePath and initialization fill cfg, a value not yet published
// (initTolvex publishes it once complete). The forms without cfg work on a
// copy of the published settings and publish it (tools, single-threaded).
int getConfigFilePath(TolvexConfig &cfg);
int initialization(TolvexConfig &cfg);
int getConfigFilePath();
int initialization();
// Both copy the value (at most 511 characters and its terminator) into out,
// which holds at least 512 bytes; they read the file at path, or without it
// the file of the active settings.
int read_ini_entry(const char *path, const char *section, const char *key, char *out);
int getConfigParam(const char *path, const char *section, const char *key, char *out);
int read_ini_entry(const char *section, const char *key, char *out);
int getConfigParam(const char *section, const char *key, char *out);

// Reads the 16-byte password key (16 raw bytes or 32 hex characters) from
// path; false when missing or malformed. Shared by the operator tool.
bool load_password_key(const char *path, unsigned char key[16]);
// Deciphers the hexadecimal DBPassword text in place; 0 or 98 (the text is
// then left unchanged). password holds at least 512 bytes.
int decipher_db_password(char *password, const unsigned char key[16]);
// Enciphers a clear password into the hexadecimal DBPassword text (hexOut of
// capacity hexCap, terminated); 0, or 98 when empty or when the text would
// not fit hexCap or the 511 characters of an INI value.
int encipher_db_password(const char *clear, const unsigned char key[16], char *hexOut,
                         std::size_t hexCap);
