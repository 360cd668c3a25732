/* client.c - a C99 program built against the installed tolvex package, as
 * an integrator's program would be.
 *
 *   client version          prints TOLVEX_VERSION
 *   client genkey           generates an RSA pair, prints "PUB hex" and
 *                           "PRIV hex" lines for the key database
 *   client sign INSTITUTION loads the institution's private key (number 2)
 *                           into HSM index 5, signs and verifies with
 *                           public key 1, and checks the refusals
 *
 * Exit status 0 when every step gave the expected result. */
#include <stdio.h>
#include <string.h>

#include <tolvex.h>

#define BUF 4096 /* enough for any one output of the library */

static int expect(const char *step, int rc, int want) {
  if (rc != want) {
    fprintf(stderr, "client: %s returned %d, expected %d\n", step, rc, want);
    return 0;
  }
  return 1;
}

static int genkey(void) {
  static char pub[BUF], priv[BUF];
  int pubLen = -1, privLen = -1;
  int rc = tolvex_generate_rsa_key(1024, 17, 65537L, &pubLen, pub, &privLen, priv);
  if (!expect("tolvex_generate_rsa_key", rc, TOLVEX_OK)) return 1;
  if (pubLen <= 0 || pubLen >= BUF || privLen <= 0 || privLen >= BUF) {
    fprintf(stderr, "client: key lengths %d and %d\n", pubLen, privLen);
    return 1;
  }
  /* The outputs carry no terminator: print exactly their lengths. */
  printf("PUB %.*s\nPRIV %.*s\n", pubLen, pub, privLen, priv);
  return 0;
}

static int sign(const char *institution) {
  static const char data[] = "Orden de pago 000123 por 1500.00";
  const int dataLen = (int)(sizeof data - 1);
  static char sig[BUF], text[BUF];
  int sigLen = -1, origin = -1, level = -1;
  char tampered[sizeof data];
  int ok = 1;

  ok &= expect("tolvex_load_rsa_priv_key", tolvex_load_rsa_priv_key(institution, 2, 5), TOLVEX_OK);
  ok &= expect("tolvex_generate_rsa_signature",
               tolvex_generate_rsa_signature(6, dataLen, data, institution, 2, &sigLen, sig),
               TOLVEX_OK);
  if (!ok) return 1;
  if (sigLen != 512) { /* a 2048-bit signature (the provisioning default) as hexadecimal text */
    fprintf(stderr, "client: signature length %d\n", sigLen);
    return 1;
  }
  ok &= expect("tolvex_validate_rsa_signature",
               tolvex_validate_rsa_signature(6, dataLen, data, sigLen, sig, institution, 1),
               TOLVEX_OK);
  memcpy(tampered, data, sizeof data);
  tampered[6] ^= 1;
  ok &= expect("validate tampered data",
               tolvex_validate_rsa_signature(6, dataLen, tampered, sigLen, sig, institution, 1),
               TOLVEX_STATUS_VERIFY_FAILED);
  ok &= expect("validate odd signature length",
               tolvex_validate_rsa_signature(6, dataLen, data, sigLen - 1, sig, institution, 1),
               TOLVEX_ERR_DATA_LENGTH);
  sigLen = -1;
  ok &= expect("sign for an unknown institution",
               tolvex_generate_rsa_signature(6, dataLen, data, "NOSUCHBANK", 2, &sigLen, sig),
               TOLVEX_ERR_NO_ROW_TP_PKI);
  ok &= expect("outputs untouched after a failure", sigLen, -1);
  ok &= expect("tolvex_get_error_message",
               tolvex_get_error_message(TOLVEX_ERR_NOT_INITIALISED, &origin, &level, text),
               TOLVEX_OK);
  ok &= expect("tolvex_stop", tolvex_stop(), TOLVEX_OK);
  ok &= expect("sign after stop",
               tolvex_generate_rsa_signature(6, dataLen, data, institution, 2, &sigLen, sig),
               TOLVEX_ERR_NOT_INITIALISED);
  if (!ok) return 1;
  printf("signature round trip ok; %d: %s\n", TOLVEX_ERR_NOT_INITIALISED, text);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "version") == 0) {
    printf("%s\n", TOLVEX_VERSION);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "genkey") == 0) return genkey();
  if (argc == 3 && strcmp(argv[1], "sign") == 0) return sign(argv[2]);
  fprintf(stderr, "usage: client version | genkey | sign INSTITUTION\n");
  return 2;
}
