// sm_files.cpp - the security module's file routines over the platform's
// file seam.
#include "sm_files.h"

#include <cstdio>
#include <cstring>

#include "des_mac.h"
#include "md2.h"
#include "platform.h"
#include "rutdes.h"
#include "zel_log.h"
#include "zelmo_settings.h"

namespace zelmo {

namespace {

// Copies a field up to its first space or NUL; returns the length.
std::size_t field_text(const char *field, std::size_t width, char *out) {
  std::size_t n = 0;
  while (n < width && field[n] != ' ' && field[n] != '\0') {
    out[n] = field[n];
    ++n;
  }
  out[n] = '\0';
  return n;
}

// A 16384-byte chunk buffer wiped when it goes out of scope (file contents
// may be clear data).
struct Chunk {
  unsigned char b[kFileChunk];
  ~Chunk() { platform::secure_zero(b, sizeof b); }
};

struct MacSink {
  DesMac *mac;
  std::int64_t left;  // bytes of the stream the MAC still covers
};

void des_sink(void *ctx, const unsigned char *data, std::size_t n) {
  MacSink *s = static_cast<MacSink *>(ctx);
  std::size_t take = static_cast<std::int64_t>(n) < s->left ? n : static_cast<std::size_t>(s->left);
  if (take) s->mac->update(data, take);
  s->left -= static_cast<std::int64_t>(take);
}

void md2_sink(void *ctx, const unsigned char *data, std::size_t n) {
  static_cast<Md2 *>(ctx)->update(data, n);
}

void apply_tail_mask(unsigned char *p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) p[i] ^= settings::kTailMask[i];
}

struct PlainReads final : InputReader {
  long long read(platform::File &in, void *buf, std::size_t n) override { return in.read(buf, n); }
};

enum class Transform { kEncrypt, kDecrypt, kReencrypt };

// Reads the size bytes found at open, transforms them chunk by chunk and
// writes them out: a file that grows meanwhile is read no further, one that
// shrinks is an error. 0, ZELMO_ERR_FILE_READ or ZELMO_ERR_FILE_WRITE; func names the routine in
// the log.
int transform_file(const char *func, InputReader &reads, platform::File &in, std::int64_t size,
                   platform::File &out, Transform how, const des_core::Subkeys &a,
                   const des_core::Subkeys *b, const char *out_path) {
  Chunk chunk;
  for (std::int64_t left = size; left > 0;) {
    std::size_t want = left < static_cast<std::int64_t>(sizeof chunk.b)
                           ? static_cast<std::size_t>(left)
                           : sizeof chunk.b;
    long long got = reads.read(in, chunk.b, want);
    if (got != static_cast<long long>(want)) {
      ZLOGF('E', func, " fread retorna -1");
      return ZELMO_ERR_FILE_READ;
    }
    std::size_t n = want;
    std::size_t whole = n / 8 * 8;
    switch (how) {
      case Transform::kEncrypt:
        ecb_encrypt(a, chunk.b, chunk.b, whole);
        apply_tail_mask(chunk.b + whole, n - whole);
        break;
      case Transform::kDecrypt:
        ecb_decrypt(a, chunk.b, chunk.b, whole);
        apply_tail_mask(chunk.b + whole, n - whole);
        break;
      case Transform::kReencrypt:
        ecb_decrypt(a, chunk.b, chunk.b, whole);
        ecb_encrypt(*b, chunk.b, chunk.b, whole);
        break;
    }
    if (out.write(chunk.b, n) != static_cast<long long>(n)) {
      ZLOGF('E', func, "Error al escribir en  el archivo %s\n", out_path);
      return ZELMO_ERR_FILE_WRITE;
    }
    left -= static_cast<std::int64_t>(n);
  }
  return ZELMO_OK;
}

// An output under construction: a file this call creates under a fresh
// name beside the final one ("<name>.<pid>.<random>.tmp", created
// exclusively, so nothing that already exists, a link included, is ever
// opened), which takes its final name in one step once it is whole. Until
// then a failure removes it and leaves every other file as it was. The
// random part (64 bits of the system's random source) keeps anyone from
// taking the names in advance; the process id lets a caller find the
// temporary of its own call.
class Output {
 public:
  ~Output() {
    f.close();
    if (created_) platform::remove_file(tmp);
  }
  // Creates the temporary for the output named nominal; false (logged)
  // when no fresh name can be created. Only a name that exists already is
  // tried again with other random bits.
  bool create(const char *func, const char *nominal) {
    static constexpr int kAttempts = 32;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      unsigned char r[8];
      if (!platform::random_bytes(r, sizeof r)) {
        ZLOGF('E', func, "No se obtuvieron bytes aleatorios para el nombre temporal de %s",
              nominal);
        return false;
      }
      char suffix[17];
      bin_to_hex(suffix, r, 16);
      suffix[16] = '\0';
      std::snprintf(tmp, sizeof tmp, "%s.%lu.%s.tmp", nominal, platform::process_id(), suffix);
      if (f.open(tmp, platform::File::kCreateNew)) {
        created_ = true;
        return true;
      }
      if (!platform::name_exists_error(platform::last_error())) break;
    }
    ZLOGF('E', func, "Error al crear el archivo %s\n", tmp);
    return false;
  }
  // Gives the whole temporary the name final_path; false when it cannot.
  bool commit(const char *final_path) {
    f.close();
    if (!platform::replace_file(tmp, final_path)) return false;
    created_ = false;
    return true;
  }

  platform::File f;
  char tmp[kFilePathSize + 64];

 private:
  bool created_ = false;
};

// Opens an input: an existing regular file (never waiting for a FIFO or a
// device), its size and its stamp at this moment. 0, ZELMO_ERR_FILE_OPEN or ZELMO_ERR_FILE_READ.
int open_input(const char *func, const char *open_text, const char *size_text, const char *path,
               platform::File &in, platform::FileStamp *stamp) {
  if (!in.open(path, platform::File::kRead)) {
    ZLOGF('E', func, open_text, path);
    return ZELMO_ERR_FILE_OPEN;
  }
  if (!in.stamp(stamp) || stamp->size < 0) {
    ZLOGF('E', func, size_text, platform::last_error());
    return ZELMO_ERR_FILE_READ;
  }
  return ZELMO_OK;
}

// True when the input is still as it was at open (size, modification and
// change times, read on its descriptor). An output made from a file that
// was written meanwhile would lack or mix what was written: it does not
// take its name (ZELMO_ERR_FILE_READ), and the temporary goes.
bool input_unchanged(const char *func, const char *path, platform::File &in,
                     const platform::FileStamp &at_open) {
  platform::FileStamp now;
  if (in.stamp(&now) && now == at_open) return true;
  ZLOGF('E', func, "El archivo %s cambio durante la operacion: no se reemplaza nada", path);
  return false;
}

// An output name that is the input itself (a link to it, or the same name)
// is refused: the input is never overwritten or unlinked by its own output.
bool output_is_input(const char *func, const char *out_path, platform::File &in) {
  if (!platform::same_file(out_path, in)) return false;
  ZLOGF('E', func, "El archivo de salida %s es el archivo de entrada", out_path);
  return true;
}

// The end of decrypfile and decryp_encrypfile, logged for func: the input
// transformed into the temporary of out, which takes the name out_path once
// the input proved unchanged. The opening line names encrypfile for both.
int write_output(const char *func, InputReader &reads, const char *path, platform::File &in,
                 const platform::FileStamp &at_open, Output &out, const char *out_path,
                 Transform transform, const des_core::Subkeys &a, const des_core::Subkeys *b) {
  ZLOGF('D', func, "encrypfile: Abriendo archivo output[%s]", out_path);
  int rc = transform_file(func, reads, in, at_open.size, out.f, transform, a, b, out.tmp);
  if (rc != 0) return rc;
  if (!input_unchanged(func, path, in, at_open)) return ZELMO_ERR_FILE_READ;
  in.close();
  if (!out.commit(out_path)) {
    ZLOGF('E', func, "Error al escribir en  el archivo %s\n", out_path);
    return ZELMO_ERR_FILE_WRITE;
  }
  return ZELMO_OK;
}

}  // namespace

InputReader &file_reads() {
  static PlainReads plain;
  return plain;
}

int build_file_path(const char *path_field, const char *name_field, char out[kFilePathSize]) {
  char dir[kPathFieldLen + 1];
  char name[kNameFieldLen + 1];
  std::size_t dn = field_text(path_field, kPathFieldLen, dir);
  if (field_text(name_field, kNameFieldLen, name) == 0) {
    out[0] = '\0';
    return ZELMO_ERR_FILE_NAME;
  }
  std::snprintf(out, kFilePathSize, "%s%c%s", dn ? dir : ".", platform::kPathSep, name);
  return ZELMO_OK;
}

int lee_data_file(platform::File &f, std::int64_t size, std::int64_t position, StreamSink sink,
                  void *ctx) {
  if (!f.seek(0)) {
    ZLOG('D', " fread retorna -1");
    return ZELMO_ERR_FILE_READ;
  }
  Chunk chunk;
  for (std::int64_t off = 0; off < size;) {
    ZLOG('D', " LEE_DATA_FILE: param  posicion[%ld], lenfile[%ld]",
         static_cast<long>(position), static_cast<long>(size));
    std::int64_t want64 = size - off < static_cast<std::int64_t>(kFileChunk)
                              ? size - off
                              : static_cast<std::int64_t>(kFileChunk);
    std::size_t want = static_cast<std::size_t>(want64);
    long long got = f.read(chunk.b, want);
    if (got != static_cast<long long>(want)) {
      ZLOG('D', " fread retorna -1");
      return ZELMO_ERR_FILE_READ;
    }
    std::size_t n = want;
    if (position != kNoPosition) {
      // Close the gap of the MAC slot where it overlaps this chunk.
      std::int64_t lo = position > off ? position : off;
      std::int64_t hi = position + 8 < off + want64 ? position + 8 : off + want64;
      if (lo < hi) {
        std::size_t a = static_cast<std::size_t>(lo - off);
        std::size_t b = static_cast<std::size_t>(hi - off);
        std::memmove(chunk.b + a, chunk.b + b, n - b);
        n -= b - a;
      }
    }
    if (n) sink(ctx, chunk.b, n);
    off += want64;
  }
  return ZELMO_OK;
}

int set_mac_file(platform::File &f, const unsigned char mac[8], std::int64_t position) {
  if (!f.seek(position) || f.write(mac, 8) != 8) {
    ZLOG('E', " Write error [%d] ", platform::last_error());
    return ZELMO_ERR_FILE_MAC_WRITE;
  }
  return ZELMO_OK;
}

int get_mac_file(platform::File &f, unsigned char mac[8], std::int64_t position) {
  if (!f.seek(position) || f.read(mac, 8) != 8) {
    ZLOG('I', " Read error [%d] ", platform::last_error());
    return ZELMO_ERR_FILE_MAC_READ;
  }
  return ZELMO_OK;
}

int genera_mac_file(const des_core::Subkeys &ks, platform::File &f, std::int64_t size,
                    std::int64_t position, char mac[9]) {
  DesMac chain(ks);
  std::int64_t blocks = size > 8 ? (size - 8 + 7) / 8 : 0;
  MacSink sink{&chain, blocks * 8};
  int rc = lee_data_file(f, size, position, des_sink, &sink);
  if (rc != 0) return rc;
  unsigned char y[8];
  chain.final(y);
  bin_to_hex(mac, y, 8);
  mac[8] = '\0';
  platform::secure_zero(y, sizeof y);
  return ZELMO_OK;
}

int genera_mac_file_md2(const unsigned char table[256], platform::File &f, std::int64_t size,
                        std::int64_t position, unsigned char mac[8]) {
  Md2 md2(table);
  ZLOG('D', "despues de md2init posicion[%ld] lenfile[%ld]", static_cast<long>(position),
       static_cast<long>(size));
  int rc = lee_data_file(f, size, position, md2_sink, &md2);
  if (rc != 0) return rc;
  unsigned char digest[16];
  md2.final(digest);
  std::memcpy(mac, digest, 8);
  platform::secure_zero(digest, sizeof digest);
  return ZELMO_OK;
}

int encripfile(const des_core::Subkeys &ks, const char *path) {
  return encripfile(ks, path, file_reads());
}

int decrypfile(const des_core::Subkeys &ks, const char *path) {
  return decrypfile(ks, path, file_reads());
}

int decryp_encrypfile(const des_core::Subkeys &a, const des_core::Subkeys &b, const char *path,
                      const char *out_path) {
  return decryp_encrypfile(a, b, path, out_path, file_reads());
}

int encripfile(const des_core::Subkeys &ks, const char *path, InputReader &reads) {
  platform::File in;
  platform::FileStamp at_open;
  int rc = open_input(__func__, "Error al abrir el archivo %s\n", " Size error [%d] ", path, in,
                      &at_open);
  if (rc != 0) return rc;
  char nominal[kFilePathSize + 8];
  std::snprintf(nominal, sizeof nominal, "%s.cif", path);
  Output out;
  if (!out.create(__func__, nominal)) return ZELMO_ERR_FILE_OPEN;
  ZLOG('D', "encrypfile: Abriendo archivo output[%s]", out.tmp);
  rc = transform_file(__func__, reads, in, at_open.size, out.f, Transform::kEncrypt, ks, nullptr,
                      out.tmp);
  if (rc != 0) return rc;
  // The enciphered file keeps the original's permission bits, set on its
  // own descriptor; a file whose mode cannot be set does not replace it.
  if (!out.f.copy_permissions(in)) {
    ZLOG('E', "No se pudieron copiar los permisos a %s [%d]", out.tmp, platform::last_error());
    return ZELMO_ERR_FILE_OPEN;
  }
  // On the device before it takes the original's name, so that a crash
  // after the rename cannot leave an empty or partial file in its place.
  if (!out.f.sync()) {
    ZLOG('E', "Error al escribir en  el archivo %s\n", out.tmp);
    return ZELMO_ERR_FILE_WRITE;
  }
  // Bytes written to the input meanwhile would be lost with it.
  if (!input_unchanged(__func__, path, in, at_open)) return ZELMO_ERR_FILE_READ;
  in.close();
  // The enciphered file takes the original's name in one step: at no time
  // is the file missing or half written under its own name.
  if (!out.commit(path)) {
    ZLOG('E', "Error al renombrar archivo %s\n", out.tmp);
    return ZELMO_ERR_FILE_RENAME;
  }
  return ZELMO_OK;
}

int decrypfile(const des_core::Subkeys &ks, const char *path, InputReader &reads) {
  ZLOG('D', " Opening file[%s]", path);
  platform::File in;
  platform::FileStamp at_open;
  int rc = open_input(__func__, " Error al abrir el archivo %s\n", "Size error [%d] ", path, in,
                      &at_open);
  if (rc != 0) return rc;
  char out_path[kFilePathSize + 8];
  std::snprintf(out_path, sizeof out_path, "%s.ucf", path);
  if (output_is_input(__func__, out_path, in)) return ZELMO_ERR_FILE_OPEN;
  // Clear data: readable by the owner only, from its creation on.
  Output out;
  if (!out.create(__func__, out_path)) return ZELMO_ERR_FILE_OPEN;
  return write_output(__func__, reads, path, in, at_open, out, out_path, Transform::kDecrypt, ks,
                      nullptr);
}

int decryp_encrypfile(const des_core::Subkeys &a, const des_core::Subkeys &b, const char *path,
                      const char *out_path, InputReader &reads) {
  platform::File in;
  platform::FileStamp at_open;
  int rc = open_input(__func__, "Error al abrir el archivo %s\n", "Size error [%d] ", path, in,
                      &at_open);
  if (rc != 0) return rc;
  if (output_is_input(__func__, out_path, in)) return ZELMO_ERR_FILE_OPEN;
  // Owner-only (it holds clear data of the final partial block); calls at
  // the same time in one directory each leave a whole result (the last one
  // wins), never a mixture.
  Output out;
  if (!out.create(__func__, out_path)) return ZELMO_ERR_FILE_OPEN;
  return write_output(__func__, reads, path, in, at_open, out, out_path, Transform::kReencrypt, a,
                      &b);
}

}  // namespace zelmo
