// TolvexWin32.cpp - the library's one CTolvexWin32: load and unload, start-up
// and stop, the two gates, database connect and error texts, sequences and
// the mapping of results to the caller's codes.
#include "TolvexWin32/TolvexWin32.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "Db/OleDBManager.h"
#include "Racal/varios.h"
#include "Racal/hsm_cluster.h"
#include "Tcp/hsm_pool.h"
#include "TolvexWin32/Config.h"
#include "TolvexWin32/runtime.h"
#include "codes.h"
#include "common/log.h"
#include "entry.h"
#include "platform.h"
#include "tolvex.h"

namespace {

constexpr const char *kVersion = TOLVEX_VERSION;
constexpr std::size_t kErrorTextSize = 1024;

// Start-up, stop and database connect run one at a time: each sees the
// settings and the connection the previous one left, never half of them.
// Operations do not take it; they run on the snapshot they pinned.
std::recursive_mutex &lifecycle_lock() { return tolvex::Runtime::instance().lifecycle_lock(); }

}  // namespace

CTolvexWin32::CTolvexWin32() {
  log_set_work_dir(platform::initial_log_dir());
  dbConnected_ = 0;
  initialised_ = 0;
  LOG('D', "TOLVEX: Se inicia DLL");
}

CTolvexWin32::~CTolvexWin32() { LOG('D', "TOLVEX: Se termina DLL"); }

namespace {

// A lifecycle method called outside an export: on a call of its own, whose
// database state writes a lookup's audit row at once.
template <typename F>
int outside_call(F &&body) {
  racal::OutsideCall call;
  tolvex::db::CallState db(call.ctx.latches, call.ctx.settings(), false);
  return body(call.ctx, db);
}

}  // namespace

int CTolvexWin32::initTolvex() {
  return outside_call(
      [&](racal::CallContext &call, tolvex::db::CallState &db) { return initTolvex(call, db); });
}

int CTolvexWin32::initTolvex(racal::CallContext &, tolvex::db::CallState &db) {
  std::lock_guard<std::recursive_mutex> serial(lifecycle_lock());
  LOG('D', "Iniciando Libreria Cliente Seguridad TOLVEX (version=%s)..", kVersion);
  // The new settings are built aside; operations running meanwhile go on
  // with the snapshot they started with.
  auto next = std::make_shared<TolvexConfig>();
  int rc = getConfigFilePath(*next);
  if (rc == 0) rc = initialization(*next);
  if (rc != 0) {
    // Until the configuration has been read without error the library does
    // not count as initialised; the values read so far stay in force.
    initialised_ = 0;
    tolvex::publish_config(std::move(next));
    return rc;
  }
  next->complete = true;
  tolvex::ConfigPtr cfg = std::move(next);
  tolvex::publish_config(cfg);
  initialised_ = 1;
  // Kept connections to HSMs the new settings no longer name are closed.
  hsm_pool::keep_only(*cfg);

  if (cfg->connectAtStartUp != 0) {
    // The connection is made with the settings just read.
    db.use_settings(cfg);
    LOG('D', "Conectando a la Base de datos..");
    rc = theDB().connect(db, cfg->dbServer, cfg->dbName, cfg->dbUser, cfg->dbPassword);
    if (rc != 0) {
      LOG('E', "Error conectando a la Base de datos");
      dbConnected_ = 0;
      return tolvex::kStartupDbConnect;
    }
    dbConnected_ = 1;
    LOG('D', "Conexion a la Base de datos Exitosa..");
  }
  LOG('D', "Libreria Cliente Seguridad TOLVEX (version=%s) se inicio con exito", kVersion);
  return 0;
}

int CTolvexWin32::stopTolvex() {
  std::lock_guard<std::recursive_mutex> serial(lifecycle_lock());
  LOG('D', "Deteniendo Libreria Cliente Seguridad TOLVEX (version=%s)..", kVersion);
  initialised_ = 0;
  dbConnected_ = 0;
  theDB().disconnect();
  hsm_pool::close_all();
  hsm_cluster::reset();
  LOG('D', "Libreria Cliente Seguridad TOLVEX (version=%s) ha sido detenida", kVersion);
  return 0;
}

int CTolvexWin32::validateInitializeParams() {
  racal::OutsideCall call;
  return validateInitializeParams(call.ctx);
}

int CTolvexWin32::validateInitializeParams(racal::CallContext &call) {
  // A snapshot taken while a failed start-up was publishing its partial
  // values is not initialised either.
  if (!initialised_ || !call.config().complete) {
    LOG('E', "Error, la libreria TOLVEX no ha sido inicializada");
    return tolvex::kNotInitialised;
  }
  if (!dbConnected_) {
    LOG('E', "Error, no se ha establecido una conexion con la base de datos.");
    return tolvex::kNoDatabase;
  }
  return 0;
}

int CTolvexWin32::db_connect(const char *server, const char *database, const char *user,
                             const char *password) {
  return outside_call([&](racal::CallContext &call, tolvex::db::CallState &db) {
    return db_connect(call, db, server, database, user, password);
  });
}

int CTolvexWin32::db_connect(racal::CallContext &, tolvex::db::CallState &db, const char *server,
                             const char *database, const char *user, const char *password) {
  std::lock_guard<std::recursive_mutex> serial(lifecycle_lock());
  if (!initialised_) {
    LOG('E', "Error, la libreria TOLVEX no ha sido inicializada");
    return tolvex::kNotInitialised;
  }
  if (!server || !database || !user || !password) {
    LOG('E', "Error, parametros de conexion a la Base de datos nulos");
    return tolvex::kGenericFailure;
  }
  // The driver, dialect and login type of the settings published last.
  db.use_settings(tolvex::published_config());
  LOG('D', "Conectando a la Base de datos..");
  int rc = theDB().connect(db, server, database, user, password);
  if (rc != 0) {
    LOG('E', "Error conectando a la Base de datos");
    dbConnected_ = 0;
    return rc;
  }
  dbConnected_ = 1;
  LOG('D', "Conexion a la Base de datos Exitosa");
  // The audit rows carry this user from now on: published as a new value.
  std::size_t n = std::strlen(user);
  constexpr std::size_t kUserCap = sizeof(TolvexConfig{}.dbUser);
  if (n >= kUserCap) {
    LOG('E', "El usuario [%.31s...] excede %u caracteres y se trunca en los registros de auditoria",
        user, static_cast<unsigned>(kUserCap - 1));
    n = kUserCap - 1;
  }
  tolvex::edit_config([&](TolvexConfig &c) {
    std::memcpy(c.dbUser, user, n);
    c.dbUser[n] = '\0';
  });
  return 0;
}

int CTolvexWin32::get_error_message(int code, int *origin, int *level, char *text) {
  return outside_call([&](racal::CallContext &call, tolvex::db::CallState &db) {
    return get_error_message(call, db, code, origin, level, text);
  });
}

int CTolvexWin32::get_error_message(racal::CallContext &, tolvex::db::CallState &db, int code,
                                    int *origin, int *level, char *text) {
  if (!origin || !level || !text) {
    LOG('E', "Error, parametros de salida nulos");
    return tolvex::kGenericFailure;
  }
  LOG('D', "Obteniendo el mensaje de error desde la BD");
  char buffer[kErrorTextSize];
  buffer[0] = '\0';
  int o = 0, l = 0;
  int rc = theDB().getErrorMessage(db, code, buffer, &o, &l);
  if (rc != 0) return rc;
  buffer[sizeof buffer - 1] = '\0';
  *origin = o;
  *level = l;
  std::memcpy(text, buffer, std::strlen(buffer) + 1);
  LOG('D', "Mensaje de error [%s]", buffer);
  return 0;
}

int CTolvexWin32::gen_sec(char *out) {
  for (int i = 0; i < 6; ++i) out[i] = static_cast<char>('0' + std::rand() % 10);
  out[6] = '\0';
  LOG('D', "Secuencia (%s)", out);
  return 0;
}

int CTolvexWin32::getErrCodAPIKuvSecurity(int kind, const char *status) {
  // The two status characters as a decimal number; anything else is not a
  // status and must never read as success.
  int value = -1;
  if (status && status[0] >= '0' && status[0] <= '9' && status[1] >= '0' && status[1] <= '9')
    value = (status[0] - '0') * 10 + (status[1] - '0');
  switch (kind) {
    case 2:
      if (value < 0) {
        LOG('E', "Error API REROVED rc[%.2s] no es un estado valido", status ? status : "");
        return tolvex::kGenericFailure;
      }
      LOG('E', "Error API REROVED rc[%d]", value);
      return value;
    case 1:
      LOG('E', "Error conexion al KUV par\xE1" "metros inv\xE1" "lidos rc[%d]",
          tolvex::kGenericFailure);
      return tolvex::kGenericFailure;
    case 3:
      LOG('E', "Error RACAL parametros invalidos rc[%d]", tolvex::kGenericFailure);
      return tolvex::kGenericFailure;
    default:
      LOG('E', "Error, parametros invalidos rc[%d]", tolvex::kGenericFailure);
      return tolvex::kGenericFailure;
  }
}

int getResponse(racal::CallContext &call, int code) {
  int result = code;
  int latched = 0;
  bool dbLatched = call.latches.db_error();
  if (call.latches.take(&latched)) result = latched;
  // Which side a 96 to 99 came from: a database failure of this call is the
  // library's own 99; otherwise the code is the operation's result.
  if (dbLatched) LOG('E', "Codigo [99] de la libreria: fallo de base de datos en esta llamada");
  if (result != 0) LOG('E', "Codigo de Error [%d]", result);
  else LOG('D', "Codigo de Respuesta [%d]", result);
  return result;
}

int getResponse(int code) {
  racal::OutsideCall call;
  return getResponse(call.ctx, code);
}
