/* zelmo.h - exported interface of libzelmo_intstd: password encipherment
 * and verification, record and file MACs and data encipherment over the
 * software security module libzelmo_base.
 *
 * Every operation exists twice: zelmo_* takes a key handle opened with
 * zelmo_set_keyfile, zelmof_* takes the key file's path instead (opened for
 * that one call) and otherwise behaves the same. All functions use the
 * standard Windows calling convention on Windows, are exported under their
 * plain names, and return one of the ZELMO_* codes below:
 *    0    success
 *    1    verification failed (password or MAC does not match)
 *  116    argument error (NULL pointer, length or number out of range;
 *         the checks are listed per function)
 *  118    output buffer too small: the first capacity bytes are copied
 *  210    the file that supplies domain-3 or domain-4 key pieces cannot be
 *         opened
 *  211    a request or answer field that must be digits is not
 *  212    function number unknown to the conversion
 *  299    no key for this combination of function, extension and domain
 *  -1/-2  zelmo_descifrar_data2 only (see there)
 *  other  the base module's return code: 89-98 from its security module,
 *         101-117 from its dispatcher (both tables in docs/zelmo.md)
 * Output buffers are written only on success (and on 118 where stated);
 * nothing is NUL-terminated unless said. Numbers go into the request's
 * fixed-width digit fields: a negative number that its field still holds
 * ("-1" in two places, "-0005" in five) is refused as not digits (211); one
 * that cannot be written there at all is 116. Common arguments:
 *   ext      extension 1 or 2 (other values in 0..99 have no keys: 299;
 *            -9..-1: 211; otherwise 116). Extension-2 MACs (and the
 *            input-key form of passwords) take no master key: any key
 *            file gives the same value, so anyone with the library can
 *            compute them; use extension 1 where a MAC must prove who made
 *            it. Method-2 MACs made before 0.2.0 do not verify; only their
 *            owner can migrate them, on data it trusts (verify with the old
 *            release, MAC anew), never through a verify-only fallback,
 *            which would accept the forgeries 0.2.0 removed. The values
 *            stored from 0.2.0 on are kept (docs/zelmo_intstd.md)
 *   method   the record MACs (zelmo_gen_mac_registro,
 *            zelmo_val_mac_registro) take 1 (DES MAC) or 2 (keyed MD2);
 *            the password functions (zelmo_generar_cryppass,
 *            zelmo_validar_cryppass, zelmo_cambiar_basepass) and the
 *            record functions zelmo_mac_y_encriptar and zelmo_descifra_y_mac
 *            take 1 only. Any other value in 0..99 gets the base module's
 *            103 (ZELMO_ERR_METHOD), -9..-1: 211, otherwise 116. The file
 *            MACs are always keyed MD2 and the data functions DES: they
 *            take no method
 * Key file: the file that zelmo_set_keyfile or a zelmof_* function names
 * holds the master key in its first 8 bytes, enciphered under the key-file
 * key of the build (docs/zelmo.md); bytes after the eighth are ignored and
 * a shorter file is read as if padded with zero bytes, so any readable
 * file opens (only an unreadable one gives 113). Make key files with the
 * key-file tool of the same build settings (zelmo_keyfile, zelmoctl
 * new-keyfile), 8 bytes, readable by their owner only.
 *   domain   key domain 0 to 6 of the key table (docs/zelmo_intstd.md);
 *            a domain the table does not list for the function and
 *            extension gives 299, a negative one too; 10 or more: 116.
 *            Passwords with ext 1 do not use it (any value is accepted)
 *   lengths  a negative length whose header field (length plus the
 *            request's fixed part) is still negative gives 211; a smaller
 *            negative one (-19..-1 for records, -10..-1 for data) cannot be
 *            copied and gives 116
 *   src, src_len  the domain record whose fields feed domains 1, 2, 5, 6;
 *            NULL for none (src_len is then ignored); with src, src_len
 *            outside 0..8690 (0..509 for the record functions 14 and 15)
 *            gives 116
 */
#ifndef ZELMO_H
#define ZELMO_H

/* Version of this interface and of both zelmo libraries (the project's
 * version; the build refuses a header that disagrees). */
#define ZELMO_VERSION_MAJOR 0
#define ZELMO_VERSION_MINOR 2
#define ZELMO_VERSION_PATCH 0
#define ZELMO_VERSION "0.2.0"
/* One number for comparisons: major * 10000 + minor * 100 + patch. */
#define ZELMO_VERSION_NUMBER \
  (ZELMO_VERSION_MAJOR * 10000 + ZELMO_VERSION_MINOR * 100 + ZELMO_VERSION_PATCH)

/* Result codes (the meanings above and in docs/zelmo.md,
 * docs/zelmo_intstd.md). */
#define ZELMO_OK 0
#define ZELMO_VERIFY_FAILED 1          /* password or MAC does not match */
#define ZELMO_HEX_LENGTH -1            /* zelmo_descifrar_data2: not a multiple of 16 */
#define ZELMO_HEX_TOO_LONG -2          /* zelmo_descifrar_data2: above 1024 */
/* The base module's security module (docs/zelmo.md, "Security module"). */
#define ZELMO_ERR_SM_COMMAND 89        /* malformed command */
#define ZELMO_ERR_FILE_NAME 90         /* empty file name */
#define ZELMO_ERR_FILE_OPEN 91         /* file cannot be opened or created */
#define ZELMO_ERR_FILE_READ 92         /* size unavailable, or a read fails */
#define ZELMO_ERR_FILE_MAC_POSITION 93 /* fewer than 8 bytes at the MAC position */
#define ZELMO_ERR_FILE_MAC_WRITE 94    /* MAC cannot be written at the position */
#define ZELMO_ERR_FILE_MAC_READ 95     /* MAC cannot be read at the position */
#define ZELMO_ERR_FILE_WRITE 96        /* output cannot be written completely */
#define ZELMO_ERR_FILE_DELETE 97       /* a file cannot be deleted */
#define ZELMO_ERR_FILE_RENAME 98       /* the enciphered file cannot take the name */
/* The base module's dispatcher (docs/zelmo.md, "Return codes"). */
#define ZELMO_ERR_FUNCTION 101         /* function number not supported */
#define ZELMO_ERR_EXTENSION 102        /* extension not supported by the function */
#define ZELMO_ERR_METHOD 103           /* method not supported by the function */
#define ZELMO_ERR_SAME_KEY_BLOCKS 104  /* the four key blocks are identical */
#define ZELMO_ERR_MAC_POSITION 105     /* MAC position outside the record */
#define ZELMO_ERR_ANSWER_NAME 107      /* module answer without the command's name */
#define ZELMO_ERR_ANSWER_CODE 108      /* module answer code not the command's */
#define ZELMO_ERR_LENGTH 111           /* beyond the 8192-byte data area */
#define ZELMO_ERR_KEY_FILE 113         /* key file cannot be opened or read */
#define ZELMO_ERR_HANDLE 115           /* not a key handle */
#define ZELMO_ERR_ARGUMENT 116         /* argument error */
#define ZELMO_ERR_NO_MEMORY 117        /* no memory for a key handle */
/* This library. */
#define ZELMO_ERR_BUFFER_TOO_SMALL 118 /* output buffer too small */
#define ZELMO_ERR_KEY_PIECES_FILE 210  /* domain-3/4 key pieces file cannot be opened */
#define ZELMO_ERR_NOT_DIGITS 211       /* a digits field of a request or answer is not */
#define ZELMO_ERR_UNKNOWN_FUNCTION 212 /* function unknown to the conversion */
#define ZELMO_ERR_NO_KEY 299           /* no key for function, extension and domain */

#include <stdint.h>

#include "zelmo_base.h"

#if defined(_WIN32)
#  if defined(ZELMO_INTSTD_BUILDING_DLL)
#    define ZELMO_EXPORT
#  else
#    define ZELMO_EXPORT __declspec(dllimport)
#  endif
#else
#  if defined(ZELMO_INTSTD_BUILDING_DLL)
#    define ZELMO_EXPORT __attribute__((visibility("default")))
#  else
#    define ZELMO_EXPORT
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opens a key handle from the key file at keyfile into *handle (forwards to
 * zelmo_set_keyfileb). keyfile or handle NULL: 116; unreadable file: 113. */
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_set_keyfile(const char *keyfile, zelmo_param **handle);
/* Releases a handle (forwards to zelmo_free_keyfileb). NULL: 116; not a
 * handle: 115. */
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_free_keyfile(zelmo_param *handle);
/* Sets the base module's log directory (at most 260 characters) and level
 * 'D', 'I' or 'E' (forwards to zelmo_setenvb unchanged). */
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_setenv(int32_t reserved, const char *log_path, char level);

/* Enciphers a password in place. password: NUL-terminated text of at least
 * 8 characters, of which the first 8 count; on success its first 8 bytes
 * are replaced by the 8 binary bytes of the enciphered form (they may
 * contain NULs; the buffer is not re-terminated). ext 1 gives the stored
 * form (domain ignored), ext 2 the input-key form under the domain's keys
 * (src required). 116: handle/path or password NULL, password shorter than
 * 8 (a NUL in its first 8 bytes; no byte past the 8th is read), ext 2
 * without src. */
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_generar_cryppass(zelmo_param *handle, int32_t ext, int32_t method, char *password, int32_t domain, int32_t src_len, const char *src);
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_generar_cryppass(const char *keyfile, int32_t ext, int32_t method, char *password, int32_t domain, int32_t src_len, const char *src);

/* Checks a password against its stored form: 0 match, 1 no match.
 * password: with ext 1 the clear text (at least 8 characters, first 8
 * count); with ext 2 the 8 binary bytes of the input-key form. stored: 8
 * binary bytes (NULs allowed). 116: handle/path, password or stored NULL,
 * clear password shorter than 8, ext 2 without src. */
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_validar_cryppass(zelmo_param *handle, int32_t ext, int32_t method, const char *password, const char *stored, int32_t domain, int32_t src_len, const char *src);
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_validar_cryppass(const char *keyfile, int32_t ext, int32_t method, const char *password, const char *stored, int32_t domain, int32_t src_len, const char *src);

/* Re-enciphers an enciphered password: ext 1 turns the stored form into
 * the input-key form of the domain, ext 2 back. value: 8 binary bytes; out:
 * room for 8 bytes, written on success. 116: handle/path, value or out
 * NULL, ext 2 without src. */
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_cambiar_basepass(zelmo_param *handle, int32_t ext, int32_t method, const char *value, char *out, int32_t domain, int32_t src_len, const char *src);
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_cambiar_basepass(const char *keyfile, int32_t ext, int32_t method, const char *value, char *out, int32_t domain, int32_t src_len, const char *src);

/* Generates the MAC of record (n bytes). position >= 0: the 8-byte slot at
 * position (it must end within the record, else 105) is left out of the
 * MAC and receives it; the record is written back. position -1: the whole
 * record is covered and the 8 MAC bytes go to mac_out (the record is not
 * written). The record is also the domain record. Method 1 MACs are 8
 * hexadecimal characters, method 2 MACs 8 binary bytes. 116: handle/path
 * or record NULL, n outside 0..8174, position below -1 or above 99999,
 * position -1 with mac_out NULL. */
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_gen_mac_registro(zelmo_param *handle, int32_t ext, int32_t method, int32_t domain, char *record, int32_t n, int32_t position, char *mac_out);
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_gen_mac_registro(const char *keyfile, int32_t ext, int32_t method, int32_t domain, char *record, int32_t n, int32_t position, char *mac_out);

/* Verifies a record MAC: 0 match, 1 no match. The MAC is read from the
 * record at position, or from mac (8 bytes) with position -1. 116 as for
 * zelmo_gen_mac_registro, with mac in place of mac_out. */
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_val_mac_registro(zelmo_param *handle, int32_t ext, int32_t method, int32_t domain, const char *record, int32_t n, int32_t position, const char *mac);
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_val_mac_registro(const char *keyfile, int32_t ext, int32_t method, int32_t domain, const char *record, int32_t n, int32_t position, const char *mac);

/* Record MAC with ext 1, method 2, domain 0, the MAC slot at n - 41 (bytes
 * n - 41 to n - 34). 116: handle/path or record NULL, n below 41 or above
 * 8174. zelmo_val_mac_reg_dominio: 0 / 1. */
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_gen_mac_reg_dominio(zelmo_param *handle, char *record, int32_t n);
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_gen_mac_reg_dominio(const char *keyfile, char *record, int32_t n);
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_val_mac_reg_dominio(zelmo_param *handle, const char *record, int32_t n);
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_val_mac_reg_dominio(const char *keyfile, const char *record, int32_t n);

/* Generates the keyed-MD2 MAC of the file name in directory path (both
 * NUL-terminated; path at most 60 characters, "" for the current
 * directory; name at most 20). position >= 0: the MAC is written into the
 * file at position; -1: the whole file is covered and the 8 MAC bytes go to
 * mac_out. Domains 3 and 4 take key fields from the file's first 55 bytes
 * (210 when it cannot be opened). 116: handle/path, path or name NULL or
 * too long, position below -1 or above 99999, position -1 with mac_out
 * NULL. */
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_gen_mac_archivo(zelmo_param *handle, int32_t ext, int32_t domain, const char *path, const char *name, int32_t position, char *mac_out);
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_gen_mac_archivo(const char *keyfile, int32_t ext, int32_t domain, const char *path, const char *name, int32_t position, char *mac_out);

/* Verifies a file MAC: 0 match, 1 no match. The MAC is read from the file
 * at position, or from mac (8 bytes) with position -1. 116 as above, and
 * position -1 with mac NULL (mac is not read otherwise). */
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_val_mac_archivo(zelmo_param *handle, int32_t ext, int32_t domain, const char *path, const char *name, int32_t position, const char *mac);
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_val_mac_archivo(const char *keyfile, int32_t ext, int32_t domain, const char *path, const char *name, int32_t position, const char *mac);

/* Enciphers len bytes of data (trailing NULs count as padding; the data is
 * padded with spaces to P = len rounded up to a multiple of 8). *out_len:
 * in, the capacity of out; out, P. 118 when P exceeds the capacity: the
 * first capacity bytes are copied and *out_len tells the size needed.
 * 116: handle/path, data, out_len or out NULL, len outside 0..4088,
 * capacity negative. */
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_encriptar_data(zelmo_param *handle, int32_t ext, int32_t len, const char *data, int32_t *out_len, char *out);
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_encriptar_data(const char *keyfile, int32_t ext, int32_t len, const char *data, int32_t *out_len, char *out);

/* Deciphers len bytes; the result is the deciphered text up to its first
 * NUL byte (at most len rounded up to 8 bytes, padding spaces included).
 * *out_len as for zelmo_encriptar_data (118 when the text exceeds the
 * capacity). 116 as for zelmo_encriptar_data. */
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_descifrar_data(zelmo_param *handle, int32_t ext, int32_t len, const char *data, int32_t *out_len, char *out);
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_descifrar_data(const char *keyfile, int32_t ext, int32_t len, const char *data, int32_t *out_len, char *out);

/* As zelmo_descifrar_data on hex_len hexadecimal characters (converted
 * with the base module's arithmetic: a NUL ends the text, other characters
 * are converted all the same). -1: hex_len not a multiple of 16; -2:
 * hex_len above 1024. 116: handle/path, hex, out_len or out NULL. A
 * negative hex_len is no multiple of 16: -1. */
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_descifrar_data2(zelmo_param *handle, int32_t ext, int32_t hex_len, const char *hex, int32_t *out_len, char *out);
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_descifrar_data2(const char *keyfile, int32_t ext, int32_t hex_len, const char *hex, int32_t *out_len, char *out);

/* Re-enciphers len bytes of data (ext 1: from the data key to the input
 * key of the blocks zelmo_descifrar_data with ext 2 deciphers under, so
 * that call turns the result back into the clear data; ext 2: back under a
 * mode-2 local key). out must hold P = len
 * rounded up to 8 bytes; *out_len (out only) gets P. 116: handle/path,
 * data, out_len or out NULL, len outside 0..4056. */
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_cambiar_basedata(zelmo_param *handle, int32_t ext, int32_t len, const char *data, int32_t *out_len, char *out);
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_cambiar_basedata(const char *keyfile, int32_t ext, int32_t len, const char *data, int32_t *out_len, char *out);

/* MACs and enciphers the *len bytes of buffer in place (ext 1, method 1;
 * the keys are those of domain 0 whatever domain says, ext 2 gives 299).
 * buffer must hold (*len + 18) rounded up to a multiple of 8 bytes; on
 * success it holds the enciphered record and *len its length. 116:
 * handle/path, len or buffer NULL, *len outside 0..8166 (the largest record
 * whose result zelmo_descifra_y_mac can open), ext 2 without
 * src. */
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_mac_y_encriptar(zelmo_param *handle, int32_t ext, int32_t method, int32_t domain, int32_t *len, char *buffer, int32_t src_len, const char *src);
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_mac_y_encriptar(const char *keyfile, int32_t ext, int32_t method, int32_t domain, int32_t *len, char *buffer, int32_t src_len, const char *src);

/* Deciphers the *len bytes of buffer in place and verifies the MAC inside:
 * 0 with the record in buffer and its length in *len (the original bytes
 * followed by five zero bytes), 1 when the MAC does not match (buffer
 * unchanged). 118 when the record would be longer than *len (first *len
 * bytes copied). 116: handle/path, len or buffer NULL, *len outside
 * 0..8187, ext 2 without src. */
ZELMO_EXPORT int32_t ZELMO_CALL zelmo_descifra_y_mac(zelmo_param *handle, int32_t ext, int32_t method, int32_t domain, int32_t *len, char *buffer, int32_t src_len, const char *src);
ZELMO_EXPORT int32_t ZELMO_CALL zelmof_descifra_y_mac(const char *keyfile, int32_t ext, int32_t method, int32_t domain, int32_t *len, char *buffer, int32_t src_len, const char *src);

#ifdef __cplusplus
}
#endif

#endif /* ZELMO_H */
