// p11_stack.h - the module's tests over a real token stack (stack.sh: the
// simulator, an SQLite key database provisioned by tolvexctl, a PIN and a
// certificate) and the module loaded as a client loads it. The stack is
// made by the host's programs (the native build's simulator and tolvexctl;
// under Wine those of the native build named by HSMSIM_PATH), so that the
// Windows module reads a key database and PIN records made on Linux.
#pragma once

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/sys.h"

namespace p11test {

inline std::string sh(const std::string &cmd, int *status = nullptr) {
  std::string out;
  testsys::run_host(cmd, &out, status);
  return out;
}

// The module and the library as this process loads them, and the native
// build whose programs make the stack (this build on Linux; a program that
// names only TOLVEX_BINARY_DIR, the benchmark, is one of that build).
#ifndef TOLVEX_P11_MODULE
#define TOLVEX_P11_MODULE TOLVEX_BINARY_DIR "/pkcs11/libtolvex_pkcs11.so.0"
#define TOLVEX_P11_LIBRARY TOLVEX_BINARY_DIR "/tolvex/libtolvex.so.0"
#define TOLVEX_P11_NATIVE_BUILD TOLVEX_BINARY_DIR
#endif
inline const std::string kModule = TOLVEX_P11_MODULE;
inline const std::string kLibrary = TOLVEX_P11_LIBRARY;
inline const std::string kNative = TOLVEX_P11_NATIVE_BUILD;
inline const std::string kBuild = kNative;
inline const std::string kNativeModule = kNative + "/pkcs11/libtolvex_pkcs11.so.0";
inline const std::string kStack = std::string(TOLVEX_SOURCE_DIR) + "/tests/pkcs11/stack.sh";
inline const std::string kCtl =
    kNative + "/tools/tolvexctl/tolvexctl --library " + kNative + "/tolvex/libtolvex.so.0";

// The environment a native client program needs to load the native build's
// module: a sanitizer build's runtimes preloaded (the client was built
// without them), as shell assignments; "" for a plain build. False when no
// client can load it (a ThreadSanitizer build).
inline bool client_env(std::string *env) {
  const std::string libs =
      sh("ldd " + kNativeModule + " | awk '/lib(asan|ubsan|tsan)\\.so/ {printf \"%s \", $3}'");
  if (libs.find("libtsan") != std::string::npos) return false;
  *env = libs.empty() ? ""
                      : "LD_PRELOAD='" + libs + "' ASAN_OPTIONS=detect_leaks=0:handle_segv=0 ";
  return true;
}

// Makes dir the current directory (the library looks for tolvex.ini there
// first, where another test may have left one); true on success.
inline bool enter(const std::string &dir) {
  std::error_code ec;
  std::filesystem::current_path(dir, ec);
  return !ec;
}

// One stack in a fresh directory under the host's /tmp (DBName of
// tolvex.ini holds 31 characters), and the environment the module reads it
// from. dir is the directory as the host's programs name it, local as this
// process does (the same on Linux).
struct Stack {
  std::string dir, local, pin;
  int port = 0;
  // set: two simulators as a set of HSMs (the key at the same index in both).
  bool start(bool set = false) {
    local = testsys::make_temp_dir("p11");
    if (local.empty()) return false;
    dir = testsys::host_path(local);
    int st = -1;
    const std::string out = sh(std::string(set ? "P11_STACK_SET=1 " : "") +
                                   "TOLVEX_TEST_SQLITE_DRIVER='" + testsys::sqlite_driver() + "' " +
                                   kStack + " " + dir + " " + kNative + " 2>" + dir + "/stack.err",
                               &st);
    port = std::atoi(out.c_str());
    pin = "4711-p11";
    testsys::set_env("TOLVEX_DIR", local.c_str());
    if (!enter(local)) return false;
    testsys::set_env("TOLVEX_LIBRARY", kLibrary.c_str());
    return st == 0 && port > 0;
  }
  void stop() {
    if (dir.empty()) return;
    sh(kStack + " stop " + dir);
    enter(testsys::temp_base());
    // By the host's rm: under Wine the library's log file, still open,
    // could not be deleted otherwise.
    sh("rm -rf " + dir);
    dir.clear();
  }
  std::string ctl(const std::string &args) const { return kCtl + " --ini " + dir + " " + args; }
  // A file of the stack's directory, as this process names it.
  std::string file(const std::string &name) const { return testsys::join(local, name); }
  // True when the host's OpenSSL verifies sig over data (digest: sha1,
  // sha256, ...) with the public key of the certificate der; name keeps
  // concurrent checks apart.
  bool openssl_verifies(const std::string &der, const char *digest, const std::string &data,
                        const std::string &sig, const std::string &name = "check") const {
    std::ofstream(file(name + ".crt"), std::ios::binary) << der;
    std::ofstream(file(name + ".dat"), std::ios::binary) << data;
    std::ofstream(file(name + ".sig"), std::ios::binary) << sig;
    const std::string d = dir + "/" + name;
    int st = -1;
    sh("openssl x509 -inform DER -in " + d + ".crt -pubkey -noout >" + d +
           ".pub && openssl dgst -" + digest + " -verify " + d + ".pub -signature " + d + ".sig " +
           d + ".dat >/dev/null",
       &st);
    return st == 0;
  }
};

// The module's function list (loaded once, as a client keeps it: never
// unloaded, so that what the module still holds at exit is not taken for a
// leak).
inline CK_FUNCTION_LIST *functions() {
  static CK_FUNCTION_LIST *list = [] {
    static testsys::SharedLib *lib = new testsys::SharedLib(kModule.c_str());
    if (!lib->ok()) return static_cast<CK_FUNCTION_LIST *>(nullptr);
    auto get = reinterpret_cast<CK_C_GetFunctionList>(lib->symbol("C_GetFunctionList"));
    CK_FUNCTION_LIST *l = nullptr;
    if (!get || get(&l) != CKR_OK) return static_cast<CK_FUNCTION_LIST *>(nullptr);
    return l;
  }();
  return list;
}

}  // namespace p11test
