// handlers.h - the service's handlers, one per request code (beside each);
// the parsers, builders and HSM calls they share are in service_helpers.h.
// Each handler takes the request frame and its length and writes the answer
// frame; 0 or an error code.
#pragma once

int gen_rsa_signature(const char *req, int len, char *ans, unsigned short *ansLen);        // "01"
int validate_rsa_signature(const char *req, int len, char *ans, unsigned short *ansLen);   // "03"
int gen_msg_autentification_3des_rsa(const char *req, int len, char *ans,
                                     unsigned short *ansLen);                              // "05"
int validate_msg_autentification_3des_rsa(const char *req, int len, char *ans,
                                          unsigned short *ansLen);                         // "07"
int encrypt_msg_with_3des_rsa(const char *req, int len, char *ans, unsigned short *ansLen); // "13"
int dencrypt_msg_with_3des_rsa(const char *req, int len, char *ans,
                               unsigned short *ansLen);                                    // "15"
int gen_rsa_keys(const char *req, int len, char *ans, unsigned short *ansLen);             // "16"
int generate_random_key_3des(const char *req, int len, char *ans, unsigned short *ansLen); // "18"
int encrypt_message_3des(const char *req, int len, char *ans, unsigned short *ansLen);     // "20"
int decrypt_message_3des(const char *req, int len, char *ans, unsigned short *ansLen);     // "22"
int load_rsa_private_key(const char *req, int len, char *ans, unsigned short *ansLen);     // "24"
