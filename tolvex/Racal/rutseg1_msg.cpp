// rutseg1_msg.cpp - the texts of the driver's and the HSM's error numbers,
// and the check that an HSM response answers the request that was sent.
#include <cstdio>
#include <cstring>

#include "Racal/rutseg1.h"
#include "common/log.h"

namespace {

struct ErrorText {
  int number;
  const char *text;
};

const ErrorText kHsmErrors[] = {
    {0, "No errors"},
    {1, "Verification failure"},
    {4, "Invalid key type code"},
    {5, "Invalid key length flag"},
    {10, "Source key parity error"},
    {11, "Destination key parity error"},
    {12, "Contents of user storage not available. Reset, Power-down or overwrite"},
    {13, "Master Key parity error"},
    {14, "PIN encrypted under LMK pair 02-03 is invalid"},
    {15, "Invalid input data"},
    {16, "Console or printer not ready/not connected"},
    {17, "HSM not in the Authorized state"},
    {18, "Document format definition not loaded"},
    {19, "Specified Diebold table is invalid"},
    {20, "PIN block does not contain valid values"},
    {21, "Invalid index value, or index/block count would cause an overflow condition"},
    {22, "Invalid account number"},
    {23, "Invalid PIN block format code"},
    {24, "PIN is fewer than 4 or more than 12 digits in length"},
    {25, "Decimalization table error"},
    {30, "Invalid reference number"},
    {31, "Insufficient solicitation entries for bath"},
    {33, "LMK key  change storage is corrupted"},
    {40, "Invalid firmware checksum"},
    {41, "Internal hardware/software error:bad RAM, invalid error code, etc"},
    {42, "DES failure"},
    {80, "Data lenght error."},
    {90, "Data parity error in the request message received by the HSM"},
    {91, "LRC character does not match the value computed over the input data "},
    {92, "The count value is not between limits, or is not correct"},
};

const ErrorText kDriverErrors[] = {
    {0, "No errors"},
    {1, "Length out of range"},
    {2, "Invalid character"},
    {3, "Value out of range"},
    {4, "Invalid number of parameters"},
    {5, "Parity error"},
    {6, "Key usage error"},
    {7, "Non-existent key"},
    {8, "Execution error"},
    {9, "Variant mismatch"},
    {10, "Head-boards are not equal"},
    {11, "Not compatible command"},
    {12, "'SP' not found in str_rcv"},
    {13, "traces are not equal"},
    {14, "Racal error Different 0"},
    {15, "SP not found in str_snd"},
    {81, "No puedo enviar MSG al HSM"},
    {82, "No puedo leer MSG del HSM"},
    {83, "Frame too long for the HSM buffer"},
    {84, "Bad response from the HSM"},
    {85, "Answer too long for the caller's buffer"},
};

template <std::size_t N>
const char *find_text(const ErrorText (&table)[N], int number) {
  for (const ErrorText &e : table)
    if (e.number == number) return e.text;
  return "Unknow error";
}

struct CodePair {
  const char *command;
  const char *response;
};

const CodePair kPairs[] = {
    {"A0", "A1"}, {"EI", "EJ"}, {"EK", "EL"}, {"EO", "EP"}, {"EW", "EX"}, {"EY", "EZ"},
    {"GI", "GJ"}, {"GK", "GL"}, {"M0", "M1"}, {"M2", "M3"}, {"M4", "M5"},
    // The diagnostics of the HSM status probe; no driver request builds it.
    {"NC", "ND"},
};

// The 6 characters at p as a terminated text.
void text6(const char *p, char *out) {
  std::memcpy(out, p, 6);
  out[6] = '\0';
}

}  // namespace

const char *str_ms_err(int number) {
  // One buffer per thread: threads logging driver errors at once keep
  // their own texts.
  thread_local char buffer[200];
  LOG('D', "entro a mensaje");
  std::memset(buffer, 0, sizeof buffer);
  std::snprintf(buffer, sizeof buffer, "Secur Mode: Error [%02d], %s", number,
                find_text(kDriverErrors, number));
  return buffer;
}

char *msg_err_racal(int number, char *buffer) {
  std::snprintf(buffer, 200, "Codigo retornado por el RACAL: Error [%02d], %s", number,
                find_text(kHsmErrors, number));
  return buffer;
}

const char *racal_response_code(const char *command) {
  for (const CodePair &p : kPairs)
    if (command[0] == p.command[0] && command[1] == p.command[1]) return p.response;
  return nullptr;
}

int check_msg_req_rsp(const char *frame, int frameLen, const char *response, int responseLen,
                      bool uniqueTrace) {
  // A frame ends with X'19' and the 6-character trace.
  if (frameLen < 13) {
    LOG('E', "%s", str_ms_err(15));
    return -1;
  }
  char trace[7];
  text6(frame + frameLen - 6, trace);
  LOG('D', "TRACE pos=[%d] trace[%6.6s]", frameLen - 7, trace);
  if (frame[frameLen - 7] != '\x19') {
    LOG('E', "%s", str_ms_err(15));
    return -1;
  }
  // Header, response code and error code must be there to compare.
  if (responseLen < 8) {
    LOG('E', "%s, header_requerimiento [%.4s], header_respuesta [%.*s]", str_ms_err(10), frame,
        responseLen < 4 ? (responseLen > 0 ? responseLen : 0) : 4, response);
    return -1;
  }
  if (std::memcmp(frame, response, 4) != 0) {
    LOG('E', "%s, header_requerimiento [%.4s], header_respuesta [%.4s]", str_ms_err(10), frame,
        response);
    return -1;
  }
  const char *paired = racal_response_code(frame + 4);
  if (!paired || std::memcmp(paired, response + 4, 2) != 0) {
    LOG('E', "%s, comando_requerimiento [%.2s], comando_respuesta [%.2s]", str_ms_err(11),
        frame + 4, response + 4);
    return -1;
  }
  // A good response closes with a delimiter, the trace and the zero byte.
  // Any non-zero delimiter is taken (the HSM's is X'19'); 16 bytes is the
  // shortest response that holds header, codes and that trailer.
  const bool trailer = responseLen >= 16 && response[responseLen - 8] != '\0';
  char rspTrace[7] = {0};
  if (trailer) text6(response + responseLen - 7, rspTrace);
  if (response[6] != '0' || response[7] != '0') {
    // An HSM error answer: a refused frame may not carry a readable trace,
    // so one without a trailer is taken. When the frame's trace is its own,
    // a trace the answer carries must be the request's.
    if (uniqueTrace && trailer && std::memcmp(trace, rspTrace, 6) != 0) {
      LOG('E', "%s, trace_requerimiento[%s], trace_respuesta[%s]", str_ms_err(13), trace,
          rspTrace);
      return -1;
    }
    int code = 0;
    if (response[6] >= '0' && response[6] <= '9' && response[7] >= '0' && response[7] <= '9')
      code = (response[6] - '0') * 10 + (response[7] - '0');
    else
      code = -1;
    char text[200];
    LOG('E', "%s", msg_err_racal(code, text));
    return uniqueTrace && !trailer ? 1 : 0;
  }
  if (!trailer) {
    LOG('E', "Error, no viene el SP en la trama de respuesta");
    return -1;
  }
  if (std::memcmp(trace, rspTrace, 6) != 0) {
    LOG('E', "%s, trace_requerimiento[%s], trace_respuesta[%s]", str_ms_err(13), trace, rspTrace);
    return -1;
  }
  return 0;
}
