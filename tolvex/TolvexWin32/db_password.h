// db_password.h - the password key file and the enciphered DBPassword text
// of tolvex.ini.
#pragma once

#include <cstddef>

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
