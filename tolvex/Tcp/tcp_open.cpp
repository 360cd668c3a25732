// tcp_open.cpp - opening and closing the HSM connection, and the local
// host's address for the audit rows.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Tcp/tcp_racal.h"
#include "common/log.h"
#include "settings/Settings.h"

tcp_conn_t tcp_open(const char *host, const char *port) {
  hsm::CallContext ctx = hsm::CallContext::unbounded();
  return tcp_open(ctx, host, port);
}

tcp_conn_t tcp_open(hsm::CallContext &ctx, const char *host, const char *port) {
  bool badVersion = false;
  int rc = platform::sock_startup(&badVersion);
  if (badVersion) {
    LOG('E', "Error executing LOBYTE/HIBYTE");
    ctx.connect_error = rc;
    return -1;
  }
  if (rc != 0) {
    LOG('E', "Error executing WSAStartup [err=%d]", rc);
    ctx.connect_error = rc;
    return -1;
  }
  // The look-up counts against the exchange's deadline like every wait: a
  // name server that does not answer cannot hold the call past it. A name
  // whose look-up outlived a whole wait is not waited for again for
  // HSMRetryAfter, and the look-ups that run at once are bounded, so that
  // callers of a silent name server cannot pile up threads.
  std::vector<platform::SockAddress> addrs;
  tolvex::ConfigPtr inForce;
  const int retryAfterSec =
      (ctx.settings ? *ctx.settings : *(inForce = tolvex::published_config())).hsmRetryAfterSec;
  int resolved = platform::sock_resolve_within(host, port, ctx.timeout_ms(), &addrs,
                                               ctx.wait_limit_ms(), retryAfterSec * 1000);
  ctx.connect_error = 0;
  if (resolved == platform::kResolveTimedOut) {
    LOG('E', "Error, la resolucion del nombre del HSM [%s] excedio el plazo de la operacion",
        host);
    return -1;
  }
  if (resolved == platform::kResolveFailedRecently) {
    LOG('E',
        "Error, la resolucion del nombre del HSM [%s] excedio su plazo hace menos de %d s: no se "
        "espera de nuevo",
        host, retryAfterSec);
    return -1;
  }
  if (resolved == platform::kResolveTooMany) {
    LOG('E', "Error, %d resoluciones de nombres siguen sin terminar: no se inicia la de [%s]",
        platform::kMaxLookups, host);
    return -1;
  }
  if (resolved != 0) return -1;
  // Every address of the host in the resolver's order (a name may give IPv6
  // and IPv4 addresses and the HSM listen on one family only).
  for (const platform::SockAddress &a : addrs) {
    int err = 0;
    platform::Socket s = platform::sock_create(a, &err);
    if (s == platform::kNoSocket) {
      LOG('E', "Error in socket rc(%d)", -1);
      ctx.connect_error = err;
      continue;
    }
    if (platform::sock_connect_ms(s, a, ctx.timeout_ms(), &err) != 0) {
      std::string text = platform::sock_is_timeout(err) ? std::string("Error en conexi\xF3n con el HSM")
                                                        : platform::sock_error_text(err);
      LOG('E', "Error in connect rc(%d), errno(%d) (%s)", -1, err, text.c_str());
      platform::sock_close(s);
      ctx.connect_error = err;
      continue;
    }
    platform::sock_set_nodelay(s);
    return s;
  }
  return -1;
}

int tcp_close(tcp_conn_t conn) {
  if (conn == platform::kNoSocket || conn == -1) {
    LOG('E', "Error clossing socket id[%d]", static_cast<int>(conn));
    return -1;
  }
  platform::sock_close(conn);
  return 0;
}

int getLocalIP(char *address, char *hostName) {
  bool badVersion = false;
  int rc = platform::sock_startup(&badVersion);
  if (rc != 0) {
    LOG('E', "Error executing WSAStartup [err=%d]", rc);
    return -1;
  }
  char name[81] = {0};
  int err = 0;
  if (platform::sock_hostname(name, sizeof name, &err) != 0) {
    LOG('E', "Error [%d] when getting local host name", err);
    return -1;
  }
  std::memcpy(hostName, name, std::strlen(name) + 1);
  LOG('D', "Host name is [%s]", name);
  std::vector<platform::SockAddress> addrs;
  // Bounded like the HSM's own look-ups: a name server that does not answer
  // cannot hold an audit row (or a new database session) past it.
  int resolved = platform::sock_resolve_within(name, nullptr,
                                               hsm::CallContext::unbounded().timeout_ms(), &addrs);
  if (resolved != 0) {
    if (resolved == platform::kResolveTimedOut)
      LOG('E', "Error, la resolucion del nombre local [%s] excedio el plazo", name);
    LOG('E', "Yow! Bad host lookup");
    return -1;
  }
  // The audit row keeps an IPv4 address when the host has one, else the
  // first address.
  std::string chosen;
  int i = 0;
  for (const platform::SockAddress &a : addrs) {
    std::string text = platform::sock_address_text(a);
    LOG('D', "Address %d: %s", i++, text.c_str());
    bool v4 = !text.empty() && text.find(':') == std::string::npos;
    if (chosen.empty() || (v4 && chosen.find(':') != std::string::npos)) chosen = text;
  }
  if (chosen.size() > 45) chosen.resize(45);
  std::memcpy(address, chosen.c_str(), chosen.size() + 1);
  return 0;
}
