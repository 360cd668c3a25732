// p11_stack.h - the module's tests over a real token stack (stack.sh: the
// simulator, an SQLite key database provisioned by tolvexctl, a PIN and a
// certificate) and the module loaded as a client loads it.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/sys.h"

namespace p11test {

inline std::string sh(const std::string &cmd, int *status = nullptr) {
  std::string out;
  testsys::run_host(cmd, &out, status);
  return out;
}

inline const std::string kBuild = TOLVEX_BINARY_DIR;
inline const std::string kModule = kBuild + "/pkcs11/libtolvex_pkcs11.so.0";
inline const std::string kStack = std::string(TOLVEX_SOURCE_DIR) + "/tests/pkcs11/stack.sh";
inline const std::string kCtl = kBuild + "/tools/tolvexctl/tolvexctl --library " + kBuild +
                                "/tolvex/libtolvex.so.0";

// The environment a client program needs to load this build's module: a
// sanitizer build's runtimes preloaded (the client was built without
// them), as shell assignments; "" for a plain build. False when no client
// can load it (a ThreadSanitizer build).
inline bool client_env(std::string *env) {
  const std::string libs =
      sh("ldd " + kModule + " | awk '/lib(asan|ubsan|tsan)\\.so/ {printf \"%s \", $3}'");
  if (libs.find("libtsan") != std::string::npos) return false;
  *env = libs.empty() ? ""
                      : "LD_PRELOAD='" + libs + "' ASAN_OPTIONS=detect_leaks=0:handle_segv=0 ";
  return true;
}

// One stack in a fresh directory under /tmp (DBName of tolvex.ini holds
// 31 characters), and the environment the module reads it from.
struct Stack {
  std::string dir, pin;
  int port = 0;
  // set: two simulators as a set of HSMs (the key at the same index in both).
  bool start(bool set = false) {
    char tmpl[] = "/tmp/p11XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    int st = -1;
    const std::string out = sh(std::string(set ? "P11_STACK_SET=1 " : "") + kStack + " " + dir +
                                   " " + kBuild + " 2>" + dir + "/stack.err",
                               &st);
    port = std::atoi(out.c_str());
    pin = "4711-p11";
    setenv("TOLVEX_DIR", dir.c_str(), 1);
    // The library looks in the current directory first, where another
    // test may have left a tolvex.ini: the stack's own is found there.
    if (chdir(dir.c_str()) != 0) return false;
    setenv("TOLVEX_LIBRARY", (kBuild + "/tolvex/libtolvex.so.0").c_str(), 1);
    return st == 0 && port > 0;
  }
  void stop() {
    if (dir.empty()) return;
    sh(kStack + " stop " + dir);
    if (chdir("/") != 0) return;
    sh("rm -rf " + dir);
    dir.clear();
  }
  std::string ctl(const std::string &args) const { return kCtl + " --ini " + dir + " " + args; }
};

// The module's function list (loaded once, as a client keeps it).
inline CK_FUNCTION_LIST *functions() {
  static CK_FUNCTION_LIST *list = [] {
    void *h = dlopen(kModule.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return static_cast<CK_FUNCTION_LIST *>(nullptr);
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
    CK_FUNCTION_LIST *l = nullptr;
    if (!get || get(&l) != CKR_OK) return static_cast<CK_FUNCTION_LIST *>(nullptr);
    return l;
  }();
  return list;
}

}  // namespace p11test
