/* tolvex_codes.h - named result codes of the tolvex exports.
 *
 * Every export returns an int: TOLVEX_OK, or one of the numbers below.
 * docs/errors.md explains each one; the key database's TP_ERROR table holds
 * their texts (tolvex_get_error_message).
 *
 * 1 to 99 is the two-digit status of the service's answer, read as a
 * number: the HSM's own error code, one of the driver's numbers
 * (TOLVEX_DRV_*), or a status of the service. The numbers 80 and 96 to 99
 * also have the library-wide meanings given here; 100 and above come from
 * the library only.
 */
#ifndef TOLVEX_CODES_H
#define TOLVEX_CODES_H

#define TOLVEX_OK 0

/* Statuses with a fixed meaning (passed through in 1-99). */
#define TOLVEX_STATUS_VERIFY_FAILED 1  /* HSM: signature, MAC or key check failed */
#define TOLVEX_STATUS_AUTH_MISMATCH 56 /* authentication message does not match */
#define TOLVEX_ERR_DATA_LENGTH 80      /* a field is inconsistent (e.g. an odd hex
                                          length, not whole 8-byte blocks); also the
                                          HSM's data length error */

/* Driver error numbers, carried as statuses. */
#define TOLVEX_DRV_LENGTH_OUT_OF_RANGE 1 /* a field or key could not be built */
#define TOLVEX_DRV_INVALID_CHARACTER 2   /* the HSM's "invalid character"; not set by the driver */
#define TOLVEX_DRV_VALUE_OUT_OF_RANGE 3  /* unknown data format */
#define TOLVEX_DRV_BLOCK_LENGTH 6        /* data not whole DES blocks */
#define TOLVEX_DRV_KEY_TYPE 15           /* invalid DES key type selector */
#define TOLVEX_DRV_SEND_FAILED 81        /* the command could not be sent */
#define TOLVEX_DRV_RECEIVE_FAILED 82     /* no valid response could be read */
#define TOLVEX_DRV_FRAME_TOO_LONG 83     /* the HSM frame would exceed 8000 bytes */
#define TOLVEX_DRV_BAD_RESPONSE 84       /* the HSM response is malformed */
#define TOLVEX_DRV_ANSWER_TOO_LONG 85    /* the answer would exceed 8000 bytes */

/* Codes of the library. */
#define TOLVEX_ERR_ANSWER_MISMATCH 96 /* answer code or sequence is not the request's */
#define TOLVEX_ERR_HSM_UNREACHABLE 97 /* no TCP connection to the HSM */
#define TOLVEX_ERR_GENERIC 98         /* generic failure */
#define TOLVEX_ERR_DATABASE 99        /* a database call failed during this call */

/* Configuration (tolvex_init, and the start-up at load). */
#define TOLVEX_ERR_CONFIG_NOT_FOUND 100     /* no tolvex.ini found */
#define TOLVEX_ERR_CFG_HSM_HOST 101         /* [HSM] HSMHost missing */
#define TOLVEX_ERR_CFG_HSM_PORT 102         /* [HSM] HSMPort missing */
#define TOLVEX_ERR_CFG_HSM_PORT_VALUE 103   /* [HSM] HSMPort not 1 to 32767 */
#define TOLVEX_ERR_CFG_CONNECT_STARTUP 104  /* [Database] DBConnectAtStartUp missing */
#define TOLVEX_ERR_CFG_CONNECTION_TYPE 105  /* [Database] DBConnectionType missing */
#define TOLVEX_ERR_CFG_DB_SERVER 106        /* [Database] DBServer missing */
#define TOLVEX_ERR_CFG_DB_NAME 107          /* [Database] DBName missing */
#define TOLVEX_ERR_CFG_DB_USER 108          /* [Database] DBUser missing */
#define TOLVEX_ERR_CFG_USE_EXPLICIT_LMK 109 /* [Operacion] UseExplicitLMK missing */
#define TOLVEX_ERR_CFG_LMK 110              /* [Operacion] LMK missing or not 0 to 99 */
#define TOLVEX_ERR_CFG_HSM_HOSTS 111        /* [HSM] HSMHosts empty or with a bad entry */
#define TOLVEX_ERR_CFG_DB_HOSTS 112         /* [Database] DBHosts empty, bad, or not for this dialect */

/* Library state, database and key lookups. */
#define TOLVEX_ERR_NOT_INITIALISED 120        /* never started, failed start-up, or stopped */
#define TOLVEX_ERR_DB_CONNECT 121             /* the database connection failed */
#define TOLVEX_ERR_NO_DATABASE 122            /* no database connection */
#define TOLVEX_ERR_PRIVATE_KEY_INDEX 123      /* current private-key index lookup failed */
#define TOLVEX_ERR_HISTORIC_PRIVATE_KEY 124   /* historic private-key lookup failed */
#define TOLVEX_ERR_PUBLIC_KEY 125             /* current public-key lookup failed */
#define TOLVEX_ERR_HISTORIC_PUBLIC_KEY 126    /* historic public-key lookup failed */

/* Bounds. */
#define TOLVEX_ERR_INPUT_TOO_LONG 127 /* an input does not fit its field or the frame */
#define TOLVEX_ERR_BAD_ANSWER 128     /* an answer is malformed or too long */
#define TOLVEX_ERR_BAD_REQUEST 129    /* a service request shorter than its fields */

/* No row found; these take precedence over the operation's own result. */
#define TOLVEX_ERR_NO_ROW_TP_PKI 131
#define TOLVEX_ERR_NO_ROW_TH_PKI 132
#define TOLVEX_ERR_NO_ROW_TP_DEK 133
#define TOLVEX_ERR_NO_ROW_TH_DEK 134
#define TOLVEX_ERR_NO_ROW_TP_INSTITUCION 135
#define TOLVEX_ERR_NO_ROW_TH_INSTITUCION 136
#define TOLVEX_ERR_NO_ROW_TP_ERROR 137

#endif /* TOLVEX_CODES_H */
