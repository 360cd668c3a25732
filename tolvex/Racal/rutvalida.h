// rutvalida.h - validation of a driver request into an HSM frame, and the
// driver answers built from HSM responses or from errors.
//
// A driver answer: answer code (2), the request's sequence (6), the error
// code (2: the HSM's, or a driver error number as "%02d"), the results.
#pragma once

#include "Racal/call_context.h"

// Builds the HSM frame for a driver request (requestLen bytes: code, 6-char
// sequence, fields). frame needs racal::kWorkBufSize bytes, sequence 7.
// 0 with the frame, its length and the sequence set; the builder's error
// number; or -1 for a code that has no builder.
int valida(const char *request, int requestLen, char *frame, int *frameLen, char *sequence,
           int binary, int protegido);
// The same for call (its settings and key source); the form above builds on
// a call of its own.
int valida(racal::CallContext &call, const char *request, int requestLen, char *frame,
           int *frameLen, char *sequence, int binary, int protegido);

// 1 when the code (2 characters) is a binary / protected command, else 0.
int es_cmdbin(const char *code);
int es_cmd_protegido(const char *code);

// The answer to a binary command from its HSM response (responseLen bytes,
// already matched to the request). answer needs 8000 bytes. 0 with
// *answerLen set; -1 when the response's fields are malformed or run past
// the bytes received (the caller answers with driver error 84); -85 when
// the answer would not fit its 8000 bytes (driver error 85).
int arma_resp_cmdbin(const char *response, int responseLen, char *answer, int *answerLen,
                     const char *sequence, const char *code, const char *request,
                     int requestLen);
// The answer to a text command (A0 -> A1), as terminated text. 0, or -1 /
// -85 as arma_resp_cmdbin.
int arma_resp(const char *response, int responseLen, char *answer, int *answerLen,
              const char *sequence, const char *code);
// The error answer for a request: the paired answer code of its command
// ("ZX" for codes without one), the sequence and the error number. answer
// needs 16 bytes; returns 0 and writes a terminated text. request may be
// shorter than 2 bytes (requestLen tells).
int arma_resp_err(const char *request, int requestLen, char *answer, const char *sequence,
                  int number);

// The length of the DER RSA public key (SEQUENCE of two INTEGERs) that
// begins at data (available bytes), copied into out (capacity outCap): it
// ends at the exponent's last byte (an exponent length of 0 or 1 counts as
// one byte); the SEQUENCE's own length and the exponent's identifier are not
// checked. -1 when the data is not one, a length points past the available
// bytes, or the key does not fit out.
int getPublicKeyFromHSMResponse(const unsigned char *data, int available, unsigned char *out,
                                int outCap);
