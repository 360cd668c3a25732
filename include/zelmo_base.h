/* zelmo_base.h - exported interface of libzelmo_base, the software security
 * module: key handles opened from a key file, the module's log settings and
 * the two entry points that execute a base frame.
 *
 * Every function returns 0 on success or a return code of the module
 * (docs/zelmo.md). Functions use the standard Windows calling convention on
 * Windows and are exported under their plain names.
 */
#ifndef ZELMO_BASE_H
#define ZELMO_BASE_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(ZELMO_BASE_BUILDING_DLL)
#    define ZELMO_BASE_EXPORT
#  else
#    define ZELMO_BASE_EXPORT __declspec(dllimport)
#  endif
#  define ZELMO_CALL __stdcall
#else
#  if defined(ZELMO_BASE_BUILDING_DLL)
#    define ZELMO_BASE_EXPORT __attribute__((visibility("default")))
#  else
#    define ZELMO_BASE_EXPORT
#  endif
#  define ZELMO_CALL
#endif

/* A base frame: 80-byte header, up to 8192 data bytes and the terminating
 * NUL the module writes after the answer. */
#define ZELMO_FRAME_HEADER 80
#define ZELMO_FRAME_DATA_MAX 8192
#define ZELMO_FRAME_SIZE (ZELMO_FRAME_HEADER + ZELMO_FRAME_DATA_MAX + 1)

#ifdef __cplusplus
extern "C" {
#endif

/* A key handle; its layout is private to the module. */
typedef struct zelmo_param zelmo_param;

ZELMO_BASE_EXPORT int32_t ZELMO_CALL zelmo_set_keyfileb(const char *keyfile, zelmo_param **handle);
ZELMO_BASE_EXPORT int32_t ZELMO_CALL zelmo_free_keyfileb(zelmo_param *handle);
ZELMO_BASE_EXPORT int32_t ZELMO_CALL zelmo_setenvb(int32_t reserved, const char *log_path, char level);
ZELMO_BASE_EXPORT int32_t ZELMO_CALL zelmo_base(zelmo_param *handle, char *frame);
ZELMO_BASE_EXPORT int32_t ZELMO_CALL zelmof_base(const char *keyfile, char *frame);

#ifdef __cplusplus
}
#endif

#endif /* ZELMO_BASE_H */
