// operations.h - the body of every zelmo_* / zelmof_* export: argument
// checks, the request record, the conversion and the results. The exports
// only choose the Target (a key handle or a key-file path). The checks and
// sizes are documented per export in include/zelmo.h.
#pragma once

#include <cstdint>

#include "convert.h"

namespace zelmo_intstd {

// Largest inputs whose request and result fit the 8192-byte data area.
constexpr std::int32_t kRecordMax = 8192 - 18;           // functions 4, 5
constexpr std::int32_t kDataMax = 4088;                  // 8, 9: 5 + 2P
constexpr std::int32_t kReDataMax = 4056;                // 10: 69 + 2P
// 14: its result, (n + 18) rounded up to 8, must open again through 15,
// whose base data (result + 5) fits 8192 only up to 8184: n <= 8166.
constexpr std::int32_t kMacEncMax = 8184 - 18;
constexpr std::int32_t kDecMacMax = 8192 - 5;            // 15: n + 5
constexpr std::int32_t kHexMax = 1024;                   // descifrar_data2
constexpr std::int32_t kPositionMax = 99999;             // five digits

using i32 = std::int32_t;

i32 generar_cryppass(const Target &t, i32 ext, i32 method, char *password, i32 domain,
                     i32 src_len, const char *src) noexcept;
i32 validar_cryppass(const Target &t, i32 ext, i32 method, const char *password,
                     const char *stored, i32 domain, i32 src_len, const char *src) noexcept;
i32 cambiar_basepass(const Target &t, i32 ext, i32 method, const char *value, char *out,
                     i32 domain, i32 src_len, const char *src) noexcept;
i32 gen_mac_registro(const Target &t, i32 ext, i32 method, i32 domain, char *record, i32 n,
                     i32 position, char *mac_out) noexcept;
i32 val_mac_registro(const Target &t, i32 ext, i32 method, i32 domain, const char *record,
                     i32 n, i32 position, const char *mac) noexcept;
i32 gen_mac_reg_dominio(const Target &t, char *record, i32 n) noexcept;
i32 val_mac_reg_dominio(const Target &t, const char *record, i32 n) noexcept;
i32 gen_mac_archivo(const Target &t, i32 ext, i32 domain, const char *path, const char *name,
                    i32 position, char *mac_out) noexcept;
i32 val_mac_archivo(const Target &t, i32 ext, i32 domain, const char *path, const char *name,
                    i32 position, const char *mac) noexcept;
i32 encriptar_data(const Target &t, i32 ext, i32 len, const char *data, i32 *out_len,
                   char *out) noexcept;
i32 descifrar_data(const Target &t, i32 ext, i32 len, const char *data, i32 *out_len,
                   char *out) noexcept;
i32 descifrar_data2(const Target &t, i32 ext, i32 hex_len, const char *hex, i32 *out_len,
                    char *out) noexcept;
i32 cambiar_basedata(const Target &t, i32 ext, i32 len, const char *data, i32 *out_len,
                     char *out) noexcept;
i32 mac_y_encriptar(const Target &t, i32 ext, i32 method, i32 domain, i32 *len, char *buffer,
                    i32 src_len, const char *src) noexcept;
i32 descifra_y_mac(const Target &t, i32 ext, i32 method, i32 domain, i32 *len, char *buffer,
                   i32 src_len, const char *src) noexcept;

}  // namespace zelmo_intstd
