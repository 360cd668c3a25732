// zelmo_base.cpp - the exports of libzelmo_base. Each checks its arguments,
// forwards into the module and turns any failure into a return code; no
// exception leaves the library.
#include "zelmo_base.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <new>

#include "frame.h"
#include "functions.h"
#include "handle.h"
#include "zel_log.h"

namespace {

// Runs body; an exception that escapes (only an allocation can throw) is
// reported as no memory.
template <typename Body>
int32_t guarded(const char *func, Body body) {
  try {
    return body();
  } catch (...) {
    ZLOGF('E', func, "No hay memoria disponible para reservar");
    return ZELMO_ERR_NO_MEMORY;
  }
}

// Used for log lines alone. Where long is narrower than a pointer the number is cut short, so it
// must not be turned back into a handle.
long id_of(const void *p) { return static_cast<long>(reinterpret_cast<std::intptr_t>(p)); }

int32_t set_keyfile(const char *keyfile, zelmo_param **handle) {
  if (!keyfile || !handle) return ZELMO_ERR_ARGUMENT;
  zelmo_param *h = new (std::nothrow) zelmo_param;
  if (!h) {
    ZLOGF('E', "zelmo_set_keyfileb", "No hay memoria disponible para reservar");
    return ZELMO_ERR_NO_MEMORY;
  }
  zelmo::init_handle(h);
  if (zelmo::read_master_key(keyfile, h->master) != 0) {
    ZLOGF('E', "zelmo_set_keyfileb", "Error al obtener keysys[%s]. Liberamos memoria", keyfile);
    zelmo::wipe_handle(h);
    delete h;
    return ZELMO_ERR_KEY_FILE;
  }
  *handle = h;
  ZLOGF('D', "zelmo_set_keyfileb", "ID obtenido[%ld] zelmo_param[%ld]", id_of(h), id_of(h));
  return ZELMO_OK;
}

int32_t free_keyfile(zelmo_param *handle) {
  if (!zelmo::handle_valid(handle)) {
    ZLOGF('E', "zelmo_free_keyfileb", "ID invalido [%ld]", id_of(handle));
    return ZELMO_ERR_HANDLE;
  }
  ZLOGF('D', "zelmo_free_keyfileb", "Liberando Id[%ld]", id_of(handle));
  zelmo::wipe_handle(handle);
  delete handle;
  return ZELMO_OK;
}

int32_t set_env(const char *log_path, char level) {
  const char *func = "zelmo_setenv";
  if (!log_path) return ZELMO_ERR_ARGUMENT;
  ZLOGF('D', func, "LogPath[%s], LogLevel[%c]", log_path, level);
  if (!zelmo::zel_log_set_dir(log_path)) {
    char kept[261];
    zelmo::zel_log_get_dir(kept, sizeof kept);
    ZLOGF('E', func,
          "Longitud de LogPath excede el maximo[260] permitido. La libreria asumira [%s]", kept);
  }
  char up = static_cast<char>(std::toupper(static_cast<unsigned char>(level)));
  if (up == 'D' || up == 'I' || up == 'E') {
    zelmo::zel_log_set_level(up);
  } else {
    ZLOGF('E', func,
          "Nivel de log invalido. Esperaba ['D', 'I', 'E'] Recibi[%c]. El API asumira [E]rror ",
          level);
    zelmo::zel_log_set_level('E');
  }
  ZLOGF('D', func, "Set Environment satisfactorio");
  return ZELMO_OK;
}

int32_t base(zelmo_param *handle, char *frame) {
  ZLOGF('D', "zelmo_base", "Ingresando a la funcion");
  if (!handle) {
    ZLOGF('E', "zelmo_base", "ID invalido. Apunta a NULL");
    return ZELMO_ERR_ARGUMENT;
  }
  if (!frame) {
    ZLOGF('E', "zelmo_base", "Trama invalido. Apunta a NULL");
    return ZELMO_ERR_ARGUMENT;
  }
  if (!zelmo::handle_valid(handle)) {
    ZLOGF('E', "zelmo_base", "ID invalido [%ld]", id_of(handle));
    zelmo::set_result(frame, ZELMO_ERR_HANDLE);
    return ZELMO_ERR_HANDLE;
  }
  int rc = zelmo::exec_seg_command(*handle, frame);
  ZLOGF('D', "zelmo_base", "Fin de la funcion, rc[%d]", rc);
  return rc;
}

// The handle lives in this call's storage and is wiped before return.
struct LocalHandle {
  zelmo_param h;
  LocalHandle() { zelmo::init_handle(&h); }
  ~LocalHandle() { zelmo::wipe_handle(&h); }
};

int32_t basef(const char *keyfile, char *frame) {
  ZLOGF('D', "zelmof_base", "Ingresando a la funcion");
  if (!keyfile) {
    ZLOGF('E', "zelmof_base", "KeyPath invalido. Apunta a NULL");
    return ZELMO_ERR_ARGUMENT;
  }
  if (!frame) {
    ZLOGF('E', "zelmof_base", "Trama invalido. Apunta a NULL");
    return ZELMO_ERR_ARGUMENT;
  }
  LocalHandle local;
  if (zelmo::read_master_key(keyfile, local.h.master) != 0) {
    ZLOGF('E', "zelmof_base", "Error al obtener keysys[%s]", keyfile);
    zelmo::set_result(frame, ZELMO_ERR_KEY_FILE);
    return ZELMO_ERR_KEY_FILE;
  }
  int rc = zelmo::exec_seg_command(local.h, frame);
  ZLOGF('D', "zelmof_base", "Fin de la funcion, rc[%d]", rc);
  return rc;
}

}  // namespace

extern "C" {

ZELMO_BASE_EXPORT int32_t ZELMO_CALL zelmo_set_keyfileb(const char *keyfile, zelmo_param **handle) {
  return guarded("zelmo_set_keyfileb", [&] { return set_keyfile(keyfile, handle); });
}

ZELMO_BASE_EXPORT int32_t ZELMO_CALL zelmo_free_keyfileb(zelmo_param *handle) {
  return guarded("zelmo_free_keyfileb", [&] { return free_keyfile(handle); });
}

ZELMO_BASE_EXPORT int32_t ZELMO_CALL zelmo_setenvb(int32_t /*reserved*/, const char *log_path,
                                                   char level) {
  // The first argument is accepted and ignored.
  return guarded("zelmo_setenv", [&] { return set_env(log_path, level); });
}

ZELMO_BASE_EXPORT int32_t ZELMO_CALL zelmo_base(zelmo_param *handle, char *frame) {
  return guarded("zelmo_base", [&] { return base(handle, frame); });
}

ZELMO_BASE_EXPORT int32_t ZELMO_CALL zelmof_base(const char *keyfile, char *frame) {
  return guarded("zelmof_base", [&] { return basef(keyfile, frame); });
}

}  // extern "C"
