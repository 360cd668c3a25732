// cryptoki.h - the standard's header as the system ships it (p11-kit),
// with its classic CK_ names. On Windows the standard packs its structures
// to 1 byte; the header does so itself there (its own #pragma pack), which
// the size of CK_INFO proves: packed, its flags follow the 34 bytes of
// version and manufacturer without padding.
#pragma once

#include <cstddef>

#include <p11-kit/pkcs11.h>

#if defined(_WIN32)
static_assert(offsetof(CK_INFO, flags) == 34 && sizeof(CK_INFO) == 72,
              "Cryptoki structures must be packed to 1 byte on Windows");
#endif
