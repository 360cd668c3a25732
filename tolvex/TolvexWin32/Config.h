// Config.h - the process-wide settings read from tolvex.ini.
#pragma once

#include <cstddef>
#include <cstdint>

struct TolvexConfig {
  char configPath[1024];   // path of the tolvex.ini found
  char configDir[1024];    // directory where it was found
  char workDir[1024];
  char logLevel;
  char hsmHost[32];
  std::int16_t hsmPort;
  int hsmTimeoutSec;       // [HSM] HSMTimeout, default 60
  int connectAtStartUp;
  int connectionType;
  char dbServer[32];
  char dbName[32];
  char dbUser[32];
  char dbPassword[512];    // deciphered in place at start-up
  char dbDriver[512];      // [Database] DBDriver: ODBC driver name or library path
  char dbDialect[16];      // [Database] DBDialect: sqlserver, postgresql, sqlite
  char dbPasswordKeyFile[1024];  // [Database] DBPasswordKeyFile
  int useExplicitLMK;
  char lmk[3];
};

extern TolvexConfig g_config;

int getConfigFilePath();
int initialization();
// Both copy the value (at most 511 characters and its terminator) into out,
// which holds at least 512 bytes.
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
