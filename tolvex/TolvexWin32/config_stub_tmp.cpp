// config_stub_tmp.cpp - temporary settings object until the configuration
// reader lands; delete it then.
#include "TolvexWin32/Config.h"

TolvexConfig g_config = {};
