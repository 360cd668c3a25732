// config_file.h - finding tolvex.ini and reading it into the settings value
// (settings/Settings.h).
#pragma once

#include "settings/Settings.h"

// getConfigFilePath and initialization fill cfg, a value not yet published
// (initTolvex publishes it once complete). The forms without cfg work on a
// copy of the published settings and publish it (tools, single-threaded).
int getConfigFilePath(TolvexConfig &cfg);
int initialization(TolvexConfig &cfg);
int getConfigFilePath();
int initialization();
