// drvracal.h - entry point of the HSM driver.
#pragma once

// Turns one driver request into an HSM host command, exchanges it and writes
// the driver answer. 0 when an answer was written (it may carry an error
// code), -2 when no connection could be opened (nothing written).
int racal_process_command(const char *request, int requestLen, char *answer,
                          unsigned short *answerLen);
