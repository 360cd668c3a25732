// The public code names of tolvex_codes.h are the numbers the library
// itself uses; checked at compile time.
#include <gtest/gtest.h>

#include "codes.h"
#include "tolvex.h"

// Each assertion pairs a public macro with the internal constant, so changing one side alone stops
// the build before a test can run. The message is empty, so the failed expression itself has to
// identify the pair.
static_assert(TOLVEX_OK == tolvex::kOk, "");
static_assert(TOLVEX_ERR_ANSWER_MISMATCH == tolvex::kAnswerMismatch, "");
static_assert(TOLVEX_ERR_HSM_UNREACHABLE == tolvex::kHsmUnreachable, "");
static_assert(TOLVEX_ERR_GENERIC == tolvex::kGenericFailure, "");
static_assert(TOLVEX_ERR_DATABASE == tolvex::kDatabaseFailure, "");
static_assert(TOLVEX_ERR_CONFIG_NOT_FOUND == tolvex::kConfigNotFound, "");
static_assert(TOLVEX_ERR_CFG_HSM_HOSTS == tolvex::kCfgHsmHosts, "");
static_assert(TOLVEX_ERR_NOT_INITIALISED == tolvex::kNotInitialised, "");
static_assert(TOLVEX_ERR_DB_CONNECT == tolvex::kStartupDbConnect, "");
static_assert(TOLVEX_ERR_NO_DATABASE == tolvex::kNoDatabase, "");
static_assert(TOLVEX_ERR_INPUT_TOO_LONG == tolvex::kInputTooLong, "");
// The two names differ here: the public "bad answer" code has to equal the internal constant for
// an answer that is too long.
static_assert(TOLVEX_ERR_BAD_ANSWER == tolvex::kAnswerTooLong, "");
static_assert(TOLVEX_ERR_BAD_REQUEST == tolvex::kBadRequest, "");
static_assert(TOLVEX_DRV_LENGTH_OUT_OF_RANGE == tolvex::kDrvLengthOutOfRange, "");
static_assert(TOLVEX_DRV_INVALID_CHARACTER == tolvex::kDrvInvalidCharacter, "");
static_assert(TOLVEX_DRV_FRAME_TOO_LONG == tolvex::kDrvFrameTooLong, "");
static_assert(TOLVEX_DRV_BAD_RESPONSE == tolvex::kDrvBadResponse, "");
static_assert(TOLVEX_DRV_ANSWER_TOO_LONG == tolvex::kDrvAnswerTooLong, "");

// The version macros agree with each other (the configure step checks them
// against the project version).
TEST(PublicHeader, VersionMacrosAgree) {
  // Joining as std::string compares text, not pointers: parts 1, 2 and 3 need exactly "1.2.3",
  // without zero padding or a suffix.
  EXPECT_EQ(std::to_string(TOLVEX_VERSION_MAJOR) + "." + std::to_string(TOLVEX_VERSION_MINOR) +
                "." + std::to_string(TOLVEX_VERSION_PATCH),
            TOLVEX_VERSION);
  // Version 1.2.3 gives 10203. Minor and patch each have two decimal digits, since 1.0.100 would
  // give 10100, the same as 1.1.0.
  EXPECT_EQ(TOLVEX_VERSION_NUMBER,
            TOLVEX_VERSION_MAJOR * 10000 + TOLVEX_VERSION_MINOR * 100 + TOLVEX_VERSION_PATCH);
}
