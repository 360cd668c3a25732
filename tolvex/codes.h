// codes.h - result codes of tolvex that are chosen by this library (the
// others are numbers of the HSM, the service or the database layer).
#pragma once

namespace tolvex {

constexpr int kOk = 0;
constexpr int kAnswerMismatch = 96;    // answer does not belong to the request
constexpr int kHsmUnreachable = 97;
constexpr int kGenericFailure = 98;
constexpr int kDatabaseFailure = 99;
constexpr int kConfigNotFound = 100;
constexpr int kCfgHsmHosts = 111;      // [HSM] HSMHosts empty or with a bad entry
constexpr int kNotInitialised = 120;   // library not initialised (or stopped)
constexpr int kStartupDbConnect = 121;
constexpr int kNoDatabase = 122;
constexpr int kInputTooLong = 127;     // caller's input does not fit the request frame
constexpr int kAnswerTooLong = 128;    // answer malformed or does not fit the API buffer
constexpr int kBadRequest = 129;       // service request shorter than its fields say

// Driver error numbers carried in driver error answers.
constexpr int kDrvLengthOutOfRange = 1;
constexpr int kDrvInvalidCharacter = 2;
constexpr int kDrvFrameTooLong = 83;   // HSM frame would exceed the 8000-byte buffer
constexpr int kDrvBadResponse = 84;    // HSM response fields run past its end or lie
constexpr int kDrvAnswerTooLong = 85;  // answer would not fit the caller's 8000-byte buffer

// Buffer sizes of the design.
constexpr int kApiFrameSize = 4096;
constexpr int kServiceFrameSize = 8000;

}  // namespace tolvex
