// codes.h - the library's view of every result code of include/tolvex_codes.h,
// under names of its own, and the buffer sizes of the design. The public
// header is the one list; these names follow it.
#pragma once

#include "tolvex_codes.h"

namespace tolvex {

constexpr int kOk = TOLVEX_OK;

// Statuses with a fixed meaning (passed through in 1-99).
constexpr int kVerifyFailed = TOLVEX_STATUS_VERIFY_FAILED;  // signature, MAC or key check failed
constexpr int kAuthMismatch = TOLVEX_STATUS_AUTH_MISMATCH;  // authentication message differs
constexpr int kDataLength = TOLVEX_ERR_DATA_LENGTH;         // a field is inconsistent

// Driver error numbers carried in driver error answers.
constexpr int kDrvLengthOutOfRange = TOLVEX_DRV_LENGTH_OUT_OF_RANGE;
constexpr int kDrvInvalidCharacter = TOLVEX_DRV_INVALID_CHARACTER;
constexpr int kDrvValueOutOfRange = TOLVEX_DRV_VALUE_OUT_OF_RANGE;
constexpr int kDrvBlockLength = TOLVEX_DRV_BLOCK_LENGTH;
constexpr int kDrvKeyType = TOLVEX_DRV_KEY_TYPE;
constexpr int kDrvSendFailed = TOLVEX_DRV_SEND_FAILED;
constexpr int kDrvReceiveFailed = TOLVEX_DRV_RECEIVE_FAILED;
constexpr int kDrvFrameTooLong = TOLVEX_DRV_FRAME_TOO_LONG;    // HSM frame past 8000 bytes
constexpr int kDrvBadResponse = TOLVEX_DRV_BAD_RESPONSE;       // response fields run past its end
constexpr int kDrvAnswerTooLong = TOLVEX_DRV_ANSWER_TOO_LONG;  // answer past the 8000-byte buffer

// Codes of the library.
constexpr int kAnswerMismatch = TOLVEX_ERR_ANSWER_MISMATCH;  // answer is not the request's
constexpr int kHsmUnreachable = TOLVEX_ERR_HSM_UNREACHABLE;
constexpr int kGenericFailure = TOLVEX_ERR_GENERIC;
constexpr int kDatabaseFailure = TOLVEX_ERR_DATABASE;

// Configuration.
constexpr int kConfigNotFound = TOLVEX_ERR_CONFIG_NOT_FOUND;
constexpr int kCfgHsmHost = TOLVEX_ERR_CFG_HSM_HOST;
constexpr int kCfgHsmPort = TOLVEX_ERR_CFG_HSM_PORT;
constexpr int kCfgHsmPortValue = TOLVEX_ERR_CFG_HSM_PORT_VALUE;
constexpr int kCfgConnectStartup = TOLVEX_ERR_CFG_CONNECT_STARTUP;
constexpr int kCfgConnectionType = TOLVEX_ERR_CFG_CONNECTION_TYPE;
constexpr int kCfgDbServer = TOLVEX_ERR_CFG_DB_SERVER;
constexpr int kCfgDbName = TOLVEX_ERR_CFG_DB_NAME;
constexpr int kCfgDbUser = TOLVEX_ERR_CFG_DB_USER;
constexpr int kCfgUseExplicitLmk = TOLVEX_ERR_CFG_USE_EXPLICIT_LMK;
constexpr int kCfgLmk = TOLVEX_ERR_CFG_LMK;
constexpr int kCfgHsmHosts = TOLVEX_ERR_CFG_HSM_HOSTS;  // HSMHosts empty or with a bad entry
constexpr int kCfgDbHosts = TOLVEX_ERR_CFG_DB_HOSTS;    // DBHosts empty, bad, or not for the dialect

// Library state, database and key lookups.
constexpr int kNotInitialised = TOLVEX_ERR_NOT_INITIALISED;  // not started, or stopped
constexpr int kStartupDbConnect = TOLVEX_ERR_DB_CONNECT;
constexpr int kNoDatabase = TOLVEX_ERR_NO_DATABASE;
constexpr int kPrivateKeyIndex = TOLVEX_ERR_PRIVATE_KEY_INDEX;
constexpr int kHistoricPrivateKey = TOLVEX_ERR_HISTORIC_PRIVATE_KEY;
constexpr int kPublicKey = TOLVEX_ERR_PUBLIC_KEY;
constexpr int kHistoricPublicKey = TOLVEX_ERR_HISTORIC_PUBLIC_KEY;

// Bounds.
constexpr int kInputTooLong = TOLVEX_ERR_INPUT_TOO_LONG;  // input does not fit the request frame
constexpr int kAnswerTooLong = TOLVEX_ERR_BAD_ANSWER;     // answer malformed or too long
constexpr int kBadRequest = TOLVEX_ERR_BAD_REQUEST;       // request shorter than its fields say

// No row found.
constexpr int kNoRowTpPki = TOLVEX_ERR_NO_ROW_TP_PKI;
constexpr int kNoRowThPki = TOLVEX_ERR_NO_ROW_TH_PKI;
constexpr int kNoRowTpDek = TOLVEX_ERR_NO_ROW_TP_DEK;
constexpr int kNoRowThDek = TOLVEX_ERR_NO_ROW_TH_DEK;
constexpr int kNoRowTpInstitucion = TOLVEX_ERR_NO_ROW_TP_INSTITUCION;
constexpr int kNoRowThInstitucion = TOLVEX_ERR_NO_ROW_TH_INSTITUCION;
constexpr int kNoRowTpError = TOLVEX_ERR_NO_ROW_TP_ERROR;

// Buffer sizes of the design.
constexpr int kApiFrameSize = 4096;
constexpr int kServiceFrameSize = 8000;

}  // namespace tolvex
