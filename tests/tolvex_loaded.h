// tolvex_loaded.h - the shared library opened at run time, as an
// application or a plug-in host opens it (dlopen, LoadLibrary), with the
// exports the load and unload tests call. TOLVEX_SHARED_PATH names it.
#pragma once

#include "support/sys.h"
#include "tolvex.h"

namespace loadtest {

struct Library {
  testsys::SharedLib lib{TOLVEX_SHARED_PATH};
  decltype(&tolvex_init) init = find<decltype(&tolvex_init)>("tolvex_init");
  decltype(&tolvex_stop) stop = find<decltype(&tolvex_stop)>("tolvex_stop");
  decltype(&tolvex_db_connect) connect = find<decltype(&tolvex_db_connect)>("tolvex_db_connect");
  decltype(&tolvex_get_error_message) message =
      find<decltype(&tolvex_get_error_message)>("tolvex_get_error_message");
  decltype(&tolvex_generate_rsa_signature) sign =
      find<decltype(&tolvex_generate_rsa_signature)>("tolvex_generate_rsa_signature");

  template <typename F>
  F find(const char *name) {
    return reinterpret_cast<F>(lib.symbol(name));
  }
  bool complete() const { return lib.ok() && init && stop && connect && message && sign; }
  // Unloads the library; true when the loader's close succeeded.
  bool unload() { return lib.close(); }

  // An error text read from the key database: 0 when it came.
  int read_text() const {
    int origin = -1, level = -1;
    char text[1024] = "";
    return message(TOLVEX_ERR_NOT_INITIALISED, &origin, &level, text);
  }
};

}  // namespace loadtest
