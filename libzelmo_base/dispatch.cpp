// dispatch.cpp - exec_seg_command: one base frame in, its answer out.
#include "functions.h"
#include "zel_log.h"

namespace zelmo {

namespace {

struct Function {
  int (*run)(Request &);
  const char *name;
};

// Function number n runs kFunctions[n - 1].
const Function kFunctions[] = {
    {cifra_password, "cifra_password"},
    {valida_password, "valida_password"},
    {cambia_password, "cambia_password"},
    {genera_mac_registro, "genera_mac_registro"},
    {valida_mac_registro, "valida_mac_registro"},
    {genera_mac_archivo, "genera_mac_archivo"},
    {valida_mac_archivo, "valida_mac_archivo"},
    {cifra_data, "cifra_data"},
    {descifra_data, "descifra_data"},
    {cambia_data, "cambia_data"},
    {cifra_archivo, "cifra_archivo"},
    {descifra_archivo, "descifra_archivo"},
    {cambia_archivo, "cambia_archivo"},
    {mac_y_cifra_registro, "mac_y_cifra_registro"},
    {descifra_y_mac_registro, "descifra_y_mac_registro"},
};
constexpr int kFunctionCount = static_cast<int>(sizeof kFunctions / sizeof kFunctions[0]);

}  // namespace

int exec_seg_command(const zelmo_param &h, char *caller) {
  ParsedFrame parsed;
  int rc = get_trama_seg(&parsed, caller);
  if (rc != 0) {
    // The data area was not read: only status and code change.
    ZLOG('I', "Codigo de Retorno[%d]", rc);
    set_result(caller, rc);
    return rc;
  }
  int fn = read_digits(parsed.header() + frame::kFunction, 2);
  if (fn < 1 || fn > kFunctionCount) {
    // The two characters as received: not digits, they have no number.
    ZLOG('E', "Funcion [%.2s] no soportada", parsed.header() + frame::kFunction);
    rc = ZELMO_ERR_FUNCTION;
  } else {
    const Function &f = kFunctions[fn - 1];
    Request r(f.name, h, parsed);
    // Not two digits: the function refuses them as extension 102 or method
    // 103 in its own order.
    if (r.ext < 0) ZLOG('E', "Extension no numerica");
    if (r.method < 0) ZLOG('E', "Metodo no numerico");
    rc = f.run(r);
  }
  ZLOG('I', "Codigo de Retorno[%d]", rc);
  set_result(parsed.header(), rc);
  put_trama_seg(caller, parsed);
  return rc;
}

}  // namespace zelmo
