// rutdes.cpp - the exchange of one HSM frame and its response, with the
// resynchronisation over stale responses.
#include "Racal/rutdes.h"

#include <cstring>

#include "Racal/frame_util.h"
#include "Racal/rutseg1.h"
#include "common/log.h"
#include "platform.h"

int modulo_seguridad_bin(tcp_conn_t conn, const char *frame, int frameLen, char *response,
                         int *responseLen, const char *connectionType, KeptExchange *kept) {
  (void)connectionType;  // TCP is the only transport
  std::memset(response, 0, kTcpMaxMessage);
  *responseLen = 0;
  if (frameLen < 0 || frameLen > racal::kMaxFrameLen) {
    LOG('E', "Error [%d] enviando el mensaje", -1);
    return -81;
  }
  // The message is the frame and one zero byte.
  char message[racal::kWorkBufSize + 1];
  std::memcpy(message, frame, static_cast<std::size_t>(frameLen));
  message[frameLen] = '\0';
  int rc = envia_tcp_racal(conn, message, frameLen + 1);
  platform::secure_zero(message, static_cast<std::size_t>(frameLen) + 1);
  if (rc != 1) {
    LOG('E', "Error [%d] enviando el mensaje", rc);
    return -81;
  }

  int status = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int len = 0;
    status = recibe_racal_tcp(conn, response, &len, 60);
    if (status != kTcpMessageReceived) break;
    *responseLen = len;
    int check = check_msg_req_rsp(frame, frameLen, response, len, kept != nullptr);
    if (check >= 0) {
      if (check > 0) kept->fit = false;
      return 2;
    }
    // On a kept connection an answer of another request means the peer (or
    // something between) mixes answers up: the connection is not used again.
    if (kept) kept->fit = false;
    LOG('E', "ERROR check_msg: bufftx[%.*s] buffrx[%.*s]", 6, frame, len < 6 ? len : 6, response);
    platform::secure_zero(response, kTcpMaxMessage);
    *responseLen = 0;
  }
  if (status == kTcpMessageReceived) {
    LOG('E', "ERROR de sincronizacion con HSM Racal");
    return -1;
  }
  LOG('E', "Error [%d] recibiendo el mensaje", status);
  return -82;
}
