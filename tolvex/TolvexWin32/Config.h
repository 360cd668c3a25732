// Config.h - reading tolvex.ini into the settings value (settings/Settings.h):
// the narrow headers of each part, together.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TolvexWin32/config_file.h"  // getConfigFilePath, initialization
#include "TolvexWin32/db_password.h"  // the password key and DBPassword
#include "TolvexWin32/ini_entry.h"    // read_ini_entry, getConfigParam
#include "settings/Settings.h"
#include "settings/hsm_hosts.h"  // parse_hsm_hosts
