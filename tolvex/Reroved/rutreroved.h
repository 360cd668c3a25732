// rutreroved.h - the in-process message-security service: request frames by
// function code in, answer frames out.
#pragma once

int process_command(const char *request, int requestLen, char *answer,
                    unsigned short *answerLen);
int SndRcvKuvMessage(const char *request, int len, char *answer, unsigned short *answerLen,
                     const char *tag);
int gen_sec(char *out);  // the service's sequence generator; returns 1
int arma_trama_rsp(const char *request, int requestLen, const char *answerCode, int status,
                   char *answer, unsigned short *answerLen);
int filter_error_code(int type, int code);
