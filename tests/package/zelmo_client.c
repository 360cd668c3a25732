/* zelmo_client.c - a C99 program built against the installed zelmo
 * libraries, as an integrator's program would be.
 *
 *   zelmo_client version          prints ZELMO_VERSION
 *   zelmo_client run KEYFILE      a password round trip and a record MAC
 *                                 round trip, with a key handle and with
 *                                 the key-file path, and the refusals
 *
 * Exit status 0 when every step gave the expected result. */
#include <stdio.h>
#include <string.h>

#include <zelmo.h>

static int expect(const char *step, int32_t rc, int32_t want) {
  if (rc != want) {
    fprintf(stderr, "zelmo_client: %s returned %ld, expected %ld\n", step, (long)rc, (long)want);
    return 0;
  }
  return 1;
}

static int run(const char *keyfile) {
  zelmo_param *h = NULL;
  char password[16] = "CLAVE123";
  char stored[8], again[16] = "CLAVE123";
  /* A 40-byte record with its MAC slot at bytes 16 to 23. */
  char record[41] = "ACCOUNT 00012345        AMOUNT 000099.50";
  const int32_t n = 40;
  char mac[8];
  char short_password[8] = "SHORT";
  int ok = 1;

  ok &= expect("zelmo_set_keyfile", zelmo_set_keyfile(keyfile, &h), 0);
  if (!ok) return 1;
  ok &= expect("zelmo_generar_cryppass",
               zelmo_generar_cryppass(h, 1, 1, password, 0, 0, NULL), 0);
  memcpy(stored, password, 8); /* 8 binary bytes, not NUL-terminated */
  ok &= expect("zelmo_validar_cryppass",
               zelmo_validar_cryppass(h, 1, 1, "CLAVE123", stored, 0, 0, NULL), 0);
  ok &= expect("validate a wrong password",
               zelmo_validar_cryppass(h, 1, 1, "CLAVE124", stored, 0, 0, NULL),
               ZELMO_VERIFY_FAILED);
  ok &= expect("the password functions take method 1 only",
               zelmo_validar_cryppass(h, 1, 2, "CLAVE123", stored, 0, 0, NULL),
               ZELMO_ERR_METHOD);
  ok &= expect("zelmof_generar_cryppass",
               zelmof_generar_cryppass(keyfile, 1, 1, again, 0, 0, NULL), 0);
  ok &= expect("the same stored form by path", memcmp(again, stored, 8), 0);
  ok &= expect("a short password",
               zelmo_generar_cryppass(h, 1, 1, short_password, 0, 0, NULL),
               ZELMO_ERR_ARGUMENT);

  ok &= expect("zelmo_gen_mac_registro",
               zelmo_gen_mac_registro(h, 1, 2, 0, record, n, 16, NULL), 0);
  ok &= expect("zelmo_val_mac_registro",
               zelmo_val_mac_registro(h, 1, 2, 0, record, n, 16, NULL), 0);
  ok &= expect("zelmof_val_mac_registro",
               zelmof_val_mac_registro(keyfile, 1, 2, 0, record, n, 16, NULL), 0);
  record[30] ^= 1;
  ok &= expect("verify a changed record",
               zelmo_val_mac_registro(h, 1, 2, 0, record, n, 16, NULL),
               ZELMO_VERIFY_FAILED);
  record[30] ^= 1;
  ok &= expect("MAC beside the record",
               zelmo_gen_mac_registro(h, 1, 1, 0, record, n, -1, mac), 0);
  ok &= expect("verify it", zelmo_val_mac_registro(h, 1, 1, 0, record, n, -1, mac), 0);
  ok &= expect("zelmo_free_keyfile", zelmo_free_keyfile(h), 0);
  ok &= expect("a missing key file", zelmo_set_keyfile("/nonexistent/zelmo.key", &h),
               ZELMO_ERR_KEY_FILE);
  if (!ok) return 1;
  printf("zelmo round trips ok\n");
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "version") == 0) {
    printf("%s\n", ZELMO_VERSION);
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "run") == 0) return run(argv[2]);
  fprintf(stderr, "usage: zelmo_client version | run KEYFILE\n");
  return 2;
}
