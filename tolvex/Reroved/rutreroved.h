// rutreroved.h - the in-process message-security service: request frames by
// function code in, answer frames out.
#pragma once

#include "Racal/call_context.h"

// The plain forms run on a call of their own (racal::OutsideCall), for
// callers outside an export; the library's own path passes its call.
int process_command(const char *request, int requestLen, char *answer,
                    unsigned short *answerLen);
int process_command(racal::CallContext &call, const char *request, int requestLen, char *answer,
                    unsigned short *answerLen);
int SndRcvKuvMessage(const char *request, int len, char *answer, unsigned short *answerLen,
                     const char *tag);
int SndRcvKuvMessage(racal::CallContext &call, const char *request, int len, char *answer,
                     unsigned short *answerLen, const char *tag);

namespace reroved {

// The service entry the facade hands its request frames to: process_command
// of the call, unless a test or a benchmark put another in place (to see or
// spoil a frame in flight). Installing nullptr puts process_command back;
// an entry installed must stay valid while calls run.
using ServiceEntry = int (*)(racal::CallContext &call, const char *request, int requestLen,
                             char *answer, unsigned short *answerLen);
void install_service(ServiceEntry entry);
ServiceEntry installed_service();

}  // namespace reroved

int gen_sec(char *out);  // the service's sequence generator; returns 1
// The bare answer: answerCode, the request's sequence and status ("%02d");
// 0, or kBadRequest when the request has no code and sequence (8 bytes).
int arma_trama_rsp(const char *request, int requestLen, const char *answerCode, int status,
                   char *answer, unsigned short *answerLen);
// The status an operation answers for code: code itself when it is in the
// operation's set (type, a tolvex::StatusSet of protocol.h: the HSM and
// driver errors and library codes that operation reports as they are), 98
// for any other code. A type that names no set gives 0, whatever the code:
// the service has always answered so, and every caller passes its
// operation's set from the table of protocol.h.
int filter_error_code(int type, int code);
