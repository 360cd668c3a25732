// cryptoki.h - the standard's header as the system ships it (p11-kit),
// with its classic CK_ names. On Windows the standard packs its structures
// to 1 byte; the header does so itself there (its own #pragma pack), which
// the size of CK_INFO proves: packed, its flags follow the 34 bytes of
// version and manufacturer without padding.
#pragma once

#include <cstddef>

#if defined(_WIN32)
// windows.h names CreateMutex as a macro: included first, the member of
// CK_C_INITIALIZE_ARGS of that name is spelt the same way everywhere
// (winsock2.h before it, as the sockets of the library's headers want).
#include <winsock2.h>
#include <windows.h>
#endif
#include <p11-kit/pkcs11.h>

#if defined(_WIN32)
static_assert(offsetof(CK_INFO, flags) == 34 && sizeof(CK_INFO) == 72,
              "Cryptoki structures must be packed to 1 byte on Windows");
#endif
