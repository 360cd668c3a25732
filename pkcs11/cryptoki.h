// cryptoki.h - the standard's header as the system ships it (p11-kit),
// with its classic CK_ names.
#pragma once

#include <p11-kit/pkcs11.h>
