// drvracal_stub_tmp.cpp - TEMPORARY: stand-in HSM driver entry so that the
// library links before the real driver lands; it reports that no connection
// could be opened. Deleted when the real driver lands.
#include "Racal/drvracal.h"

int racal_process_command(const char *, int, char *, unsigned short *) { return -2; }
