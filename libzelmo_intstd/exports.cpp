// exports.cpp - the exported functions of libzelmo_intstd. zelmo_* run an
// operation on a key handle, zelmof_* on a key-file path; the three
// handle and log functions forward to the base module. Nothing here throws.
#include "zelmo.h"

#include "operations.h"

namespace {

using zelmo_intstd::Target;

// The callback receives the whole Target, so one function-pointer type serves both kinds of key.
// This one reads only t.handle, and must stay paired with by_handle, which leaves keyfile null.
// The base module's result is returned unchanged; read_answer takes it as rc.
int32_t call_with_handle(const Target &t, char *frame) { return zelmo_base(t.handle, frame); }
// File counterpart, which reads only t.keyfile. Putting it in a Target built from a handle would
// hand the base module a null path.
int32_t call_with_file(const Target &t, char *frame) { return zelmof_base(t.keyfile, frame); }

// The braces fill Target in declaration order: handle, keyfile, call. With keyfile null, present()
// depends on the handle alone, so a null handle still gives a well-formed Target whose present()
// is false. The Target only borrows the pointer; the caller keeps ownership.
Target by_handle(zelmo_param *handle) { return {handle, nullptr, call_with_handle}; }
// The path is not copied, so the caller's string must stay valid for the whole operation. A null
// path makes present() false; an empty one, "", still counts as present.
Target by_file(const char *keyfile) { return {nullptr, keyfile, call_with_file}; }

}  // namespace

namespace ops = zelmo_intstd;

extern "C" {

ZELMO_EXPORT int32_t ZELMO_CALL zelmo_set_keyfile(const char *keyfile, zelmo_param **handle) {
  if (!keyfile || !handle) return ZELMO_ERR_ARGUMENT;
  return zelmo_set_keyfileb(keyfile, handle);
}

ZELMO_EXPORT int32_t ZELMO_CALL zelmo_free_keyfile(zelmo_param *handle) {
  if (!handle) return ZELMO_ERR_ARGUMENT;
  return zelmo_free_keyfileb(handle);
}

// No argument is checked here, not even log_path for null; the base module gets all three as given
// and its result goes straight back.
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_setenv(int32_t reserved, const char *log_path, char level) {
  return zelmo_setenvb(reserved, log_path, level);
}

// The Target temporary lives until the operation returns, so the operation can use the reference
// it passes to call. A null handle is not rejected here but travels on as a Target that is not
// present. password is writable, unlike in the validating pair.
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_generar_cryppass(zelmo_param *handle, int32_t ext, int32_t method, char *password, int32_t domain, int32_t src_len, const char *src) {
  return ops::generar_cryppass(by_handle(handle), ext, method, password, domain, src_len, src);
}
// Differs from the handle form only in the Target, so a change to the parameters or their order
// has to be made in both.
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_generar_cryppass(const char *keyfile, int32_t ext, int32_t method, char *password, int32_t domain, int32_t src_len, const char *src) {
  return ops::generar_cryppass(by_file(keyfile), ext, method, password, domain, src_len, src);
}

// password and stored have the same type and sit side by side; swapping them would compile without
// a warning, so their order must match the operation's.
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_validar_cryppass(zelmo_param *handle, int32_t ext, int32_t method, const char *password, const char *stored, int32_t domain, int32_t src_len, const char *src) {
  return ops::validar_cryppass(by_handle(handle), ext, method, password, stored, domain, src_len, src);
}
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_validar_cryppass(const char *keyfile, int32_t ext, int32_t method, const char *password, const char *stored, int32_t domain, int32_t src_len, const char *src) {
  return ops::validar_cryppass(by_file(keyfile), ext, method, password, stored, domain, src_len, src);
}

// Input and result have separate pointers here: value is read-only and out is writable, with no
// capacity passed for out.
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_cambiar_basepass(zelmo_param *handle, int32_t ext, int32_t method, const char *value, char *out, int32_t domain, int32_t src_len, const char *src) {
  return ops::cambiar_basepass(by_handle(handle), ext, method, value, out, domain, src_len, src);
}
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_cambiar_basepass(const char *keyfile, int32_t ext, int32_t method, const char *value, char *out, int32_t domain, int32_t src_len, const char *src) {
  return ops::cambiar_basepass(by_file(keyfile), ext, method, value, out, domain, src_len, src);
}

// domain comes before the record here, but after the password arguments in the functions above.
// For function 4 and 5 requests, assemble_slots reads eight record bytes from the position as
// zero: position 40 blanks bytes 40 to 47 for key assembly.
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_gen_mac_registro(zelmo_param *handle, int32_t ext, int32_t method, int32_t domain, char *record, int32_t n, int32_t position, char *mac_out) {
  return ops::gen_mac_registro(by_handle(handle), ext, method, domain, record, n, position, mac_out);
}
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_gen_mac_registro(const char *keyfile, int32_t ext, int32_t method, int32_t domain, char *record, int32_t n, int32_t position, char *mac_out) {
  return ops::gen_mac_registro(by_file(keyfile), ext, method, domain, record, n, position, mac_out);
}

// Both record and mac are const, so the outcome can reach the caller only through the return
// value.
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_val_mac_registro(zelmo_param *handle, int32_t ext, int32_t method, int32_t domain, const char *record, int32_t n, int32_t position, const char *mac) {
  return ops::val_mac_registro(by_handle(handle), ext, method, domain, record, n, position, mac);
}
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_val_mac_registro(const char *keyfile, int32_t ext, int32_t method, int32_t domain, const char *record, int32_t n, int32_t position, const char *mac) {
  return ops::val_mac_registro(by_file(keyfile), ext, method, domain, record, n, position, mac);
}

// The caller supplies no extension, method, domain or position, and there is no separate MAC
// pointer; the writable record is the only buffer through which a result can come back.
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_gen_mac_reg_dominio(zelmo_param *handle, char *record, int32_t n) {
  return ops::gen_mac_reg_dominio(by_handle(handle), record, n);
}
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_gen_mac_reg_dominio(const char *keyfile, char *record, int32_t n) {
  return ops::gen_mac_reg_dominio(by_file(keyfile), record, n);
}

// With the record const and no other pointer, the return value is the only result.
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_val_mac_reg_dominio(zelmo_param *handle, const char *record, int32_t n) {
  return ops::val_mac_reg_dominio(by_handle(handle), record, n);
}
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_val_mac_reg_dominio(const char *keyfile, const char *record, int32_t n) {
  return ops::val_mac_reg_dominio(by_file(keyfile), record, n);
}

// There is no method argument, unlike the record MACs. request_file_path joins the two names:
// "data" and "a.txt" give "data/a.txt", while an empty path gives "a.txt".
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_gen_mac_archivo(zelmo_param *handle, int32_t ext, int32_t domain, const char *path, const char *name, int32_t position, char *mac_out) {
  return ops::gen_mac_archivo(by_handle(handle), ext, domain, path, name, position, mac_out);
}
// Two different files are involved: keyfile selects the key, while path and name identify the file
// the MAC covers.
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_gen_mac_archivo(const char *keyfile, int32_t ext, int32_t domain, const char *path, const char *name, int32_t position, char *mac_out) {
  return ops::gen_mac_archivo(by_file(keyfile), ext, domain, path, name, position, mac_out);
}

ZELMO_EXPORT int32_t ZELMO_CALL zelmo_val_mac_archivo(zelmo_param *handle, int32_t ext, int32_t domain, const char *path, const char *name, int32_t position, const char *mac) {
  return ops::val_mac_archivo(by_handle(handle), ext, domain, path, name, position, mac);
}
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_val_mac_archivo(const char *keyfile, int32_t ext, int32_t domain, const char *path, const char *name, int32_t position, const char *mac) {
  return ops::val_mac_archivo(by_file(keyfile), ext, domain, path, name, position, mac);
}

// len is the input length by value and out_len a pointer for the output's. The signature carries
// no capacity for out, so the caller must size that buffer beforehand.
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_encriptar_data(zelmo_param *handle, int32_t ext, int32_t len, const char *data, int32_t *out_len, char *out) {
  return ops::encriptar_data(by_handle(handle), ext, len, data, out_len, out);
}
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_encriptar_data(const char *keyfile, int32_t ext, int32_t len, const char *data, int32_t *out_len, char *out) {
  return ops::encriptar_data(by_file(keyfile), ext, len, data, out_len, out);
}

ZELMO_EXPORT int32_t ZELMO_CALL zelmo_descifrar_data(zelmo_param *handle, int32_t ext, int32_t len, const char *data, int32_t *out_len, char *out) {
  return ops::descifrar_data(by_handle(handle), ext, len, data, out_len, out);
}
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_descifrar_data(const char *keyfile, int32_t ext, int32_t len, const char *data, int32_t *out_len, char *out) {
  return ops::descifrar_data(by_file(keyfile), ext, len, data, out_len, out);
}

// The parameter types equal those of zelmo_descifrar_data, so calling the wrong operation here
// would compile unnoticed.
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_descifrar_data2(zelmo_param *handle, int32_t ext, int32_t hex_len, const char *hex, int32_t *out_len, char *out) {
  return ops::descifrar_data2(by_handle(handle), ext, hex_len, hex, out_len, out);
}
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_descifrar_data2(const char *keyfile, int32_t ext, int32_t hex_len, const char *hex, int32_t *out_len, char *out) {
  return ops::descifrar_data2(by_file(keyfile), ext, hex_len, hex, out_len, out);
}

ZELMO_EXPORT int32_t ZELMO_CALL zelmo_cambiar_basedata(zelmo_param *handle, int32_t ext, int32_t len, const char *data, int32_t *out_len, char *out) {
  return ops::cambiar_basedata(by_handle(handle), ext, len, data, out_len, out);
}
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_cambiar_basedata(const char *keyfile, int32_t ext, int32_t len, const char *data, int32_t *out_len, char *out) {
  return ops::cambiar_basedata(by_file(keyfile), ext, len, data, out_len, out);
}

// len is a pointer and buffer is writable, so both can carry data in and out, while src and
// src_len are input only.
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_mac_y_encriptar(zelmo_param *handle, int32_t ext, int32_t method, int32_t domain, int32_t *len, char *buffer, int32_t src_len, const char *src) {
  return ops::mac_y_encriptar(by_handle(handle), ext, method, domain, len, buffer, src_len, src);
}
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_mac_y_encriptar(const char *keyfile, int32_t ext, int32_t method, int32_t domain, int32_t *len, char *buffer, int32_t src_len, const char *src) {
  return ops::mac_y_encriptar(by_file(keyfile), ext, method, domain, len, buffer, src_len, src);
}

// Takes the same parameter list as zelmo_mac_y_encriptar, so only the operation's name tells the
// two directions apart.
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_descifra_y_mac(zelmo_param *handle, int32_t ext, int32_t method, int32_t domain, int32_t *len, char *buffer, int32_t src_len, const char *src) {
  return ops::descifra_y_mac(by_handle(handle), ext, method, domain, len, buffer, src_len, src);
}
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_descifra_y_mac(const char *keyfile, int32_t ext, int32_t method, int32_t domain, int32_t *len, char *buffer, int32_t src_len, const char *src) {
  return ops::descifra_y_mac(by_file(keyfile), ext, method, domain, len, buffer, src_len, src);
}

}  // extern "C"
