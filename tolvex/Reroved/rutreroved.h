// rutreroved.h - the in-process message-security service: request frames by
// function code in, answer frames out.
#pragma once

int process_command(const char *request, int requestLen, char *answer,
                    unsigned short *answerLen);
int SndRcvKuvMessage(const char *request, int len, char *answer, unsigned short *answerLen,
                     const char *tag);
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
