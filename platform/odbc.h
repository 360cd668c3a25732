// odbc.h - the ODBC API headers. On Windows <sql.h> needs the Windows types
// first; elsewhere the unixODBC headers stand alone.
#pragma once

#ifdef _WIN32
#  include <winsock2.h>
#  include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>
