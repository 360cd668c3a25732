// cmd_calls.cpp - the commands that run one export each (sign, verify, the
// authentication messages, the RSA and DEK encipherments, key generation):
// options checked first, then the library loaded and the call made, its
// result written out or its failure named.
#include <cstdio>

#include "cli.h"
#include "io.h"
#include "platform.h"
#include "provision.h"
#include "run.h"

namespace tvx {
namespace {

using cli::emit;
using cli::int_option;
using cli::no_positional;
using cli::Option;
using cli::usage_error;

// The clear result of a decipherment: written out, then wiped with the
// buffer it came in.
int emit_clear(Run &r, int len) {
  // The buffer is wiped as soon as the text is copied, before the write, so a slow or failing
  // write does not leave a second clear copy in r.out. The wipe covers the whole buffer and not
  // just len bytes; it relies on r.out being an array, since sizeof a pointer would clear only a
  // few bytes.
  std::string clear = out_text(r.out, len);
  platform::secure_zero(r.out, sizeof r.out);
  // The result is held in ok so that the copy is wiped after a failed write as well. This is the
  // one emit in these commands that passes true as its last argument.
  bool ok = emit(r, "out", clear, true);
  cli::wipe(&clear);
  return ok ? 0 : 1;
}

// A protected message and its protected DES key, to --out and --key-out.
int emit_pair(Run &r, int msgLen, int keyLen) {
  // The message goes first, and if it cannot be written the key is not attempted. Either failure
  // gives exit status 1, so a caller may find the message without its key.
  return emit(r, "out", out_text(r.out, msgLen), false) &&
                 emit(r, "key-out", out_text(r.keyOut, keyLen), false)
             ? 0
             : 1;
}

// The other commands follow the same pattern. Each option reader returns false after putting the
// exit status in st, and the chain stops there; a reader that failed without setting st would make
// the command return 0. read_data stands last, so a bad option ends the command before the data is
// read.
int cmd_sign(Run &r) {
  std::string inst, date, data;
  int key = 0, hash = 0, st = 0;
  // The numbers after an option name are the lowest value, the highest and the default. The key
  // number defaults to 2 in the commands that use a private key (sign, auth-validate, decrypt-rsa)
  // and to 1 in those that use a public key (verify, auth-generate, encrypt-rsa).
  if (!code_option(r, "institution", &inst, &st) ||
      !int_option(r, "key-number", 0, 99, 2, &key, &st) ||
      !int_option(r, "hash", 0, 99, 1, &hash, &st) || !date_option(r, &date, &st) ||
      !read_data(r, &data, &st))
    return st;
  if ((st = start_library(r)) != 0) return st;
  int len = 0;
  // The data goes as pointer and length, so it may contain zero bytes, while the institution is
  // passed as a terminated string. The data is not trimmed here or in cmd_verify, so a line end
  // that read_data leaves in place counts as signed content on both sides.
  int rc = generate_rsa_signature(r.api, date_arg(date), hash, static_cast<int>(data.size()),
                                  data.data(), inst.c_str(), key, &len, r.out);
  if (rc != 0) return result_failure(r, "tolvex_generate_rsa_signature", rc);
  return emit(r, "out", out_text(r.out, len), false) ? 0 : 1;
}

int cmd_verify(Run &r) {
  std::string inst, date, data, sig;
  int key = 0, hash = 0, st = 0;
  if (!code_option(r, "institution", &inst, &st) ||
      !int_option(r, "key-number", 0, 99, 1, &key, &st) ||
      !int_option(r, "hash", 0, 99, 1, &hash, &st) || !date_option(r, &date, &st) ||
      !read_text_option(r, "signature", &sig, &st) || !read_data(r, &data, &st))
    return st;
  if ((st = start_library(r)) != 0) return st;
  // The date must lead to the same choice of key tables as the signer's, and --hash must name the
  // same algorithm, since neither is taken from the signature.
  int rc = validate_rsa_signature(r.api, date_arg(date), hash, static_cast<int>(data.size()),
                                  data.data(), static_cast<int>(sig.size()), sig.data(),
                                  inst.c_str(), key);
  // Code 1 is kept apart from the other failures because the call itself worked and the signature
  // did not match; the added text names the key tried, for example public key 1 when --key-number
  // is absent. It still ends through result_failure, so only rc 0 prints the valid line.
  if (rc == 1)
    return result_failure(
        r, "tolvex_validate_rsa_signature", rc,
        "; the signature does not verify with public key " + std::to_string(key) + " of " + inst);
  if (rc != 0) return result_failure(r, "tolvex_validate_rsa_signature", rc);
  std::printf("signature valid\n");
  return 0;
}

int cmd_auth_generate(Run &r) {
  std::string source, dek, inst, date;
  int key = 0, st = 0;
  // This command takes no data, so no_positional ends the chain where the others call read_data,
  // and a stray argument is refused instead of ignored.
  if (!code_option(r, "source", &source, &st) || !code_option(r, "dek", &dek, &st) ||
      !code_option(r, "institution", &inst, &st) ||
      !int_option(r, "key-number", 0, 99, 1, &key, &st) || !date_option(r, &date, &st) ||
      !no_positional(r, &st))
    return st;
  if ((st = start_library(r)) != 0) return st;
  int mLen = 0, kLen = 0;
  int rc = generate_rsa_auth_message(r.api, date_arg(date), source.c_str(), dek.c_str(),
                                     inst.c_str(), key, &mLen, r.out, &kLen, r.keyOut);
  if (rc != 0) return result_failure(r, "tolvex_generate_rsa_auth_message", rc);
  return emit_pair(r, mLen, kLen);
}

int cmd_auth_validate(Run &r) {
  std::string dek, inst, source, date, msg, desKey;
  int key = 0, st = 0;
  if (!code_option(r, "dek", &dek, &st) || !code_option(r, "institution", &inst, &st) ||
      !code_option(r, "source", &source, &st) ||
      !int_option(r, "key-number", 0, 99, 2, &key, &st) || !date_option(r, &date, &st) ||
      !read_text_option(r, "des-key", &desKey, &st) || !read_data(r, &msg, &st))
    return st;
  // The message is text, and a file or pipe usually ends it with a newline; left in, it would be
  // counted in the length given to the export.
  cli::trim_line_end(&msg);
  if ((st = start_library(r)) != 0) return st;
  int rc = validate_rsa_auth_message(r.api, date_arg(date), static_cast<int>(msg.size()),
                                     msg.data(), static_cast<int>(desKey.size()), desKey.data(),
                                     dek.c_str(), inst.c_str(), key, source.c_str());
  if (rc != 0) return result_failure(r, "tolvex_validate_rsa_auth_message", rc);
  std::printf("authentication message valid\n");
  return 0;
}

int cmd_encrypt_rsa(Run &r) {
  std::string inst, date, data;
  int key = 0, st = 0;
  if (!code_option(r, "institution", &inst, &st) ||
      !int_option(r, "key-number", 0, 99, 1, &key, &st) || !date_option(r, &date, &st) ||
      !read_data(r, &data, &st))
    return st;
  if ((st = start_library(r)) != 0) return st;
  int mLen = 0, kLen = 0;
  int rc = encrypt_3des_rsa_message(r.api, date_arg(date), static_cast<int>(data.size()),
                                    data.data(), inst.c_str(), key, &mLen, r.out, &kLen, r.keyOut);
  // The clear data is wiped before rc is looked at, so the failure path is covered too. The result
  // needs no wipe, being enciphered.
  cli::wipe(&data);
  if (rc != 0) return result_failure(r, "tolvex_encrypt_3des_rsa_message", rc);
  return emit_pair(r, mLen, kLen);
}

int cmd_decrypt_rsa(Run &r) {
  std::string inst, date, msg, desKey;
  int key = 0, st = 0;
  if (!code_option(r, "institution", &inst, &st) ||
      !int_option(r, "key-number", 0, 99, 2, &key, &st) || !date_option(r, &date, &st) ||
      !read_text_option(r, "des-key", &desKey, &st) || !read_data(r, &msg, &st))
    return st;
  cli::trim_line_end(&msg);
  if ((st = start_library(r)) != 0) return st;
  int len = 0;
  // The argument order is message, then protected key, each with its length. These are the two
  // texts cmd_encrypt_rsa writes to --out and --key-out.
  int rc = decrypt_3des_rsa_message(r.api, date_arg(date), static_cast<int>(msg.size()), msg.data(),
                                    static_cast<int>(desKey.size()), desKey.data(), inst.c_str(),
                                    key, &len, r.out);
  if (rc != 0) return result_failure(r, "tolvex_decrypt_3des_rsa_message", rc);
  return emit_clear(r, len);
}

int cmd_genkey(Run &r) {
  int bits = 0, st = 0;
  long e = 0;
  if (!int_option(r, "bits", 512, 4096, 2048, &bits, &st) || !exponent_option(r, &e, &st) ||
      !no_positional(r, &st))
    return st;
  if ((st = start_library(r)) != 0) return st;
  int pubLen = 0, privLen = 0;
  // The exponent's length is worked out from e, so the user cannot give two values that disagree.
  // r.out receives the public key and r.keyOut the private key under the LMK.
  int rc = r.api.generate_rsa_key(bits, exponent_bits(e), e, &pubLen, r.out, &privLen, r.keyOut);
  if (rc != 0) return result_failure(r, "tolvex_generate_rsa_key", rc);
  bool ok = emit(r, "out", out_text(r.out, pubLen), false) &&
            emit(r, "key-out", out_text(r.keyOut, privLen), false);
  // Runs whether or not both writes succeeded, which is why their result is saved in ok first.
  platform::secure_zero(r.keyOut, sizeof r.keyOut);
  return ok ? 0 : 1;
}

int cmd_random_key(Run &r) {
  // length starts at 2, the code for triple, and keeps that value when --length is absent.
  int type = 0, length = 2, st = 0;
  if (!int_option(r, "key-type", 1, 2, 2, &type, &st)) return st;
  // dek_length turns the word into the number the export takes; any other word is a usage error,
  // found before the library is loaded.
  if (r.opt.has("length") && !dek_length(r.opt.get("length"), &length))
    return usage_error(r,
                       "--length: '" + r.opt.get("length") + "' is none of single, double, triple");
  if (!no_positional(r, &st)) return st;
  if ((st = start_library(r)) != 0) return st;
  int len = 0;
  // Room for the 16 characters of the check value and a terminating zero. Exactly 16 are written
  // out below, whatever the export does with the last byte.
  char check[17] = {0};
  int rc = r.api.generate_random_key_3des(type, length, &len, r.out, check);
  if (rc != 0) return result_failure(r, "tolvex_generate_random_key_3des", rc);
  return emit(r, "out", out_text(r.out, len), false) &&
                 emit(r, "check-out", std::string(check, 16), false)
             ? 0
             : 1;
}

int cmd_encrypt(Run &r) {
  std::string dek, date, data;
  int st = 0;
  if (!code_option(r, "dek", &dek, &st) || !date_option(r, &date, &st) || !read_data(r, &data, &st))
    return st;
  if ((st = start_library(r)) != 0) return st;
  int len = 0;
  int rc = encrypt_message_3des(r.api, date_arg(date), dek.c_str(), static_cast<int>(data.size()),
                                data.data(), &len, r.out);
  // As in cmd_encrypt_rsa, the clear input is wiped ahead of the result check.
  cli::wipe(&data);
  if (rc != 0) return result_failure(r, "tolvex_encrypt_message_3des", rc);
  return emit(r, "out", out_text(r.out, len), false) ? 0 : 1;
}

int cmd_decrypt(Run &r) {
  std::string dek, date, data;
  int st = 0;
  if (!code_option(r, "dek", &dek, &st) || !date_option(r, &date, &st) || !read_data(r, &data, &st))
    return st;
  // The input is the hexadecimal text printed by encrypt, so its line end is removed; cmd_encrypt
  // does not trim, because there the line end may belong to the data.
  cli::trim_line_end(&data);
  if ((st = start_library(r)) != 0) return st;
  int len = 0;
  int rc = dencrypt_message_3des(r.api, date_arg(date), dek.c_str(), static_cast<int>(data.size()),
                                 data.data(), &len, r.out);
  if (rc != 0) return result_failure(r, "tolvex_dencrypt_message_3des", rc);
  return emit_clear(r, len);
}

// The shared options are copied into the table below. The second field is the one-letter form, and
// 0 means there is none. The first is the name the handlers ask for by string, so renaming one
// here means changing those calls too.
const Option kDate = {"date", 0, "YYYYMMDDHHMMSS", "use the keys valid at this date (TH_ tables)"};
const Option kIn = {"in", 0, "FILE", "read the data from FILE ('-': standard input)"};
const Option kOut = {"out", 0, "FILE", "write the result to FILE ('-': raw to standard output)"};
const Option kHash = {"hash", 0, "N", "hash identifier of the HSM (1 SHA-1, 6 SHA-256), default 1"};
// Both forms serve one read_text_option call with the name des-key, so a command that needs the
// key lists the two together.
const Option kDesKey = {"des-key", 0, "HEX", "the protected DES key"};
const Option kDesKeyFile = {"des-key-file", 0, "FILE", "read the protected DES key from FILE"};
const Option kKeyOut = {"key-out", 0, "FILE", "write the protected DES key to FILE"};
// Has the same name as kOut with other help text, so a command lists one or the other. emit looks
// for out in both cases.
const Option kMessageOut = {"out", 0, "FILE", "write the protected message to FILE"};
const Option kSource = {"source", 0, "CODE", "source institution"};

}  // namespace

// Each entry holds the command name, its argument synopsis, a summary, the accepted options and
// the handler. An option that a handler reads must be in its entry's list, and the compiler does
// not check this. genkey writes out its own out and key-out because there they mean the public and
// the private key, not a message and a DES key.
std::vector<Command> call_commands() {
  return {
      {"sign",
       "--institution CODE [--key-number N] [--hash N] [--date D] [DATA | --in FILE]",
       "sign DATA with the institution's private key in the HSM; prints the signature",
       {kInst, kKeyNum, kHash, kDate, kIn, kOut},
       cmd_sign},
      {"verify",
       "--institution CODE (--signature HEX | --signature-file FILE) [--key-number N] [--hash N] "
       "[--date D] [DATA | --in FILE]",
       "check a signature of DATA with the institution's public key",
       {kInst,
        kKeyNum,
        kHash,
        kDate,
        {"signature", 0, "HEX", "the signature"},
        {"signature-file", 0, "FILE", "read the signature from FILE"},
        kIn},
       cmd_verify},
      {"auth-generate",
       "--source CODE --dek CODE --institution CODE [--key-number N] [--date D]",
       "make an authentication message of the source for the institution; prints the "
       "protected message and the protected DES key",
       {kSource, kDek, kInst, kKeyNum, kDate, kMessageOut, kKeyOut},
       cmd_auth_generate},
      {"auth-validate",
       "--source CODE --dek CODE --institution CODE (--des-key HEX | --des-key-file FILE) "
       "[--key-number N] [--date D] [MESSAGE | --in FILE]",
       "check an authentication message with the institution's private key",
       {kSource, kDek, kInst, kKeyNum, kDate, kDesKey, kDesKeyFile, kIn},
       cmd_auth_validate},
      {"encrypt-rsa",
       "--institution CODE [--key-number N] [--date D] [DATA | --in FILE]",
       "encipher DATA under a fresh DES key sent under the institution's public key",
       {kInst, kKeyNum, kDate, kIn, kMessageOut, kKeyOut},
       cmd_encrypt_rsa},
      {"decrypt-rsa",
       "--institution CODE (--des-key HEX | --des-key-file FILE) [--key-number N] [--date D] "
       "[MESSAGE | --in FILE]",
       "decipher a message of encrypt-rsa with the institution's private key",
       {kInst, kKeyNum, kDate, kDesKey, kDesKeyFile, kIn, kOut},
       cmd_decrypt_rsa},
      {"genkey",
       "[--bits N] [--exponent E]",
       "generate an RSA pair in the HSM; prints the public key and the private key under the LMK",
       {{"bits", 0, "N", "modulus length, 512-4096 (default 2048)"},
        {"exponent", 0, "E", "public exponent, odd, 3-2147483647 (default 65537)"},
        {"out", 0, "FILE", "write the public key to FILE"},
        {"key-out", 0, "FILE", "write the private key to FILE"}},
       cmd_genkey},
      {"random-key",
       "[--key-type 1|2] [--length single|double|triple]",
       "generate a random DES key under the LMK; prints the key and its check value",
       {{"key-type", 0, "N", "1 or 2 (default 2)"},
        {"length", 0, "LEN", "single, double or triple (default triple)"},
        {"out", 0, "FILE", "write the key to FILE"},
        {"check-out", 0, "FILE", "write the check value to FILE"}},
       cmd_random_key},
      {"encrypt",
       "--dek CODE [--date D] [DATA | --in FILE]",
       "encipher DATA under a stored DEK; prints hexadecimal text",
       {kDek, kDate, kIn, kOut},
       cmd_encrypt},
      {"decrypt",
       "--dek CODE [--date D] [HEX | --in FILE]",
       "decipher text of encrypt; prints the data (blank-padded) as hexadecimal",
       {kDek, kDate, kIn, kOut},
       cmd_decrypt},
  };
}

}  // namespace tvx
