// module_test.cpp - the module's own behaviour through its function list:
// the state before C_Initialize and its arguments, tokens and objects,
// signatures (each mechanism, single and multi-part, the request's limit)
// with their audit rows, wrong PINs and the lock-out, bad handles and
// lengths, and an HSM that loses the key or goes away.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "hex.h"
#include "p11_stack.h"

namespace {

using p11test::functions;
using p11test::sh;

CK_FUNCTION_LIST *F() { return functions(); }

// The one token's stack, shared by the tests of a suite; the module is
// initialised for each test and finalised after it.
class Pkcs11Module : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack = new p11test::Stack;
    ok = stack->start();
  }
  static void TearDownTestSuite() {
    stack->stop();
    delete stack;
  }
  void SetUp() override {
    ASSERT_TRUE(ok) << p11test::sh("cat " + stack->dir + "/stack.err");
    ASSERT_NE(F(), nullptr) << "cannot load " << p11test::kModule;
    ASSERT_EQ(F()->C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 1;
    ASSERT_EQ(F()->C_GetSlotList(CK_TRUE, &slot, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(F()->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  }
  void TearDown() override {
    if (F()) F()->C_Finalize(nullptr);
  }

  CK_RV login(const std::string &pin) {
    return F()->C_Login(session, CKU_USER,
                        reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(pin.data())),
                        pin.size());
  }
  // The handles of the objects of class cls the session sees.
  std::vector<CK_OBJECT_HANDLE> find(CK_OBJECT_CLASS cls) {
    CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
    std::vector<CK_OBJECT_HANDLE> out(16);
    CK_ULONG n = 0;
    EXPECT_EQ(F()->C_FindObjectsInit(session, &t, 1), CKR_OK);
    EXPECT_EQ(F()->C_FindObjects(session, out.data(), out.size(), &n), CKR_OK);
    EXPECT_EQ(F()->C_FindObjectsFinal(session), CKR_OK);
    out.resize(n);
    return out;
  }
  std::string attribute(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (F()->C_GetAttributeValue(session, o, &a, 1) != CKR_OK) return "<none>";
    std::string v(a.ulValueLen, '\0');
    a.pValue = &v[0];
    EXPECT_EQ(F()->C_GetAttributeValue(session, o, &a, 1), CKR_OK);
    return v;
  }
  CK_OBJECT_HANDLE private_key() {
    auto keys = find(CKO_PRIVATE_KEY);
    return keys.size() == 1 ? keys[0] : CK_INVALID_HANDLE;
  }
  // The signature audit rows of the key database written so far.
  int audit_rows() {
    return std::atoi(sh("sqlite3 " + stack->dir +
                        "/keys.db \"SELECT COUNT(*) FROM TP_LOG WHERE LOG_DESCRIPCION LIKE "
                        "'GENFIR%InstitutionCode[P11BANK] KeyNumber[2]%RC[00]'\"")
                         .c_str());
  }
  // Verifies sig over data with the token's certificate (the host's
  // OpenSSL).
  bool verifies_with_certificate(const char *digest, const std::string &data,
                                 const std::string &sig, const std::string &name = "check") {
    auto certs = find(CKO_CERTIFICATE);
    if (certs.size() != 1) return false;
    return stack->openssl_verifies(attribute(certs[0], CKA_VALUE), digest, data, sig, name);
  }
  // The mechanisms the token lists.
  std::vector<CK_MECHANISM_TYPE> mechanisms() {
    CK_ULONG n = 0;
    EXPECT_EQ(F()->C_GetMechanismList(slot, nullptr, &n), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> out(n);
    EXPECT_EQ(F()->C_GetMechanismList(slot, out.data(), &n), CKR_OK);
    out.resize(n);
    return out;
  }

  static p11test::Stack *stack;
  static bool ok;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;
};
p11test::Stack *Pkcs11Module::stack = nullptr;
bool Pkcs11Module::ok = false;

TEST(Pkcs11BeforeInitialize, CallsAnswerNotInitialisedAndArgumentsAreChecked) {
  ASSERT_NE(F(), nullptr) << "cannot load " << p11test::kModule;
  CK_INFO info;
  CK_ULONG n = 0;
  CK_SESSION_HANDLE s = 0;
  EXPECT_EQ(F()->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(F()->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(F()->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s),
            CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(F()->C_Sign(1, nullptr, 0, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(F()->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  // Functions it does not offer say so in every state.
  EXPECT_EQ(F()->C_GenerateRandom(1, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(F()->C_InitToken(0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(F()->C_Decrypt(1, nullptr, 0, nullptr, &n), CKR_FUNCTION_NOT_SUPPORTED);

  auto create = [](void **) -> CK_RV { return CKR_OK; };
  auto other = [](void *) -> CK_RV { return CKR_OK; };
  struct Case {
    const char *what;
    CK_C_INITIALIZE_ARGS args;
    CK_RV want;
  };
  int reserved = 0;
  const Case cases[] = {
      {"pReserved set", {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, &reserved},
       CKR_ARGUMENTS_BAD},
      {"some mutex functions", {create, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr},
       CKR_ARGUMENTS_BAD},
      {"the caller's mutexes only", {create, other, other, other, 0, nullptr}, CKR_CANT_LOCK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CK_C_INITIALIZE_ARGS a = c.args;
    EXPECT_EQ(F()->C_Initialize(&a), c.want);
  }
  EXPECT_EQ(F()->C_Finalize(&reserved), CKR_ARGUMENTS_BAD);

  // Without a tolvex.ini (nor a key database) the module does not start,
  // and says so.
  const std::string none = testsys::make_temp_dir("p11none");
  ASSERT_FALSE(none.empty());
  testsys::set_env("TOLVEX_DIR", none.c_str());
  ASSERT_TRUE(p11test::enter(none));
  if (sh("ls /etc/tolvex.ini /tolvex.ini 2>/dev/null").empty()) {
    EXPECT_EQ(F()->C_Initialize(nullptr), CKR_FUNCTION_FAILED);
  }
  EXPECT_EQ(F()->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_TRUE(p11test::enter(testsys::temp_base()));
  testsys::remove_tree(none);
}

TEST_F(Pkcs11Module, InitialiseTwiceAndOsLocking) {
  EXPECT_EQ(F()->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  ASSERT_EQ(F()->C_Finalize(nullptr), CKR_OK);
  CK_C_INITIALIZE_ARGS a = {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
  ASSERT_EQ(F()->C_Initialize(&a), CKR_OK);
  // A session of the earlier initialisation is gone.
  CK_SESSION_INFO si;
  EXPECT_EQ(F()->C_GetSessionInfo(session, &si), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Pkcs11Module, TokenPerInstitutionAndPublicObjectsWithoutLogin) {
  CK_TOKEN_INFO ti;
  ASSERT_EQ(F()->C_GetTokenInfo(slot, &ti), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(ti.label), 7), "P11BANK");
  EXPECT_EQ(ti.label[7], ' ');
  EXPECT_TRUE(ti.flags & CKF_LOGIN_REQUIRED);
  EXPECT_TRUE(ti.flags & CKF_USER_PIN_INITIALIZED);
  EXPECT_EQ(F()->C_GetTokenInfo(slot + 1, &ti), CKR_SLOT_ID_INVALID);

  // Without login: the public key and the certificate, no private key.
  auto pub = find(CKO_PUBLIC_KEY);
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(find(CKO_CERTIFICATE).size(), 1u);
  EXPECT_TRUE(find(CKO_PRIVATE_KEY).empty());
  EXPECT_EQ(attribute(pub[0], CKA_LABEL), "P11BANK-2");
  EXPECT_EQ(attribute(pub[0], CKA_ID), std::string(1, '\x02'));
  EXPECT_EQ(attribute(pub[0], CKA_MODULUS).size(), 256u);
  // The key as SubjectPublicKeyInfo is the certificate's, as the host's
  // OpenSSL writes it.
  auto certs = find(CKO_CERTIFICATE);
  ASSERT_EQ(certs.size(), 1u);
  std::ofstream(stack->file("token.crt"), std::ios::binary) << attribute(certs[0], CKA_VALUE);
  EXPECT_EQ(p11::bytes_to_hex(attribute(pub[0], CKA_PUBLIC_KEY_INFO)),
            sh("openssl x509 -inform DER -in " + stack->dir +
               "/token.crt -pubkey -noout | "
               "openssl pkey -pubin -outform DER | od -An -v -tx1 | tr -d ' \\n' | "
               "tr a-f A-F"));

  ASSERT_EQ(login(stack->pin), CKR_OK);
  EXPECT_EQ(login(stack->pin), CKR_USER_ALREADY_LOGGED_IN);
  CK_OBJECT_HANDLE key = private_key();
  ASSERT_NE(key, CK_INVALID_HANDLE);
  EXPECT_EQ(attribute(key, CKA_MODULUS), attribute(pub[0], CKA_MODULUS));
  EXPECT_EQ(attribute(key, CKA_SENSITIVE), std::string(1, CK_TRUE));
  EXPECT_EQ(attribute(key, CKA_EXTRACTABLE), std::string(1, CK_FALSE));

  // The standard's rules of C_GetAttributeValue, all in one call.
  char small[4];
  CK_BBOOL sign = CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_PRIVATE_EXPONENT, nullptr, 0},
                      {CKA_MODULUS, small, sizeof small},
                      {CKA_SIGN, &sign, sizeof sign},
                      {CKA_CERTIFICATE_TYPE, nullptr, 0}};
  const CK_RV rv = F()->C_GetAttributeValue(session, key, t, 4);
  EXPECT_TRUE(rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_BUFFER_TOO_SMALL ||
              rv == CKR_ATTRIBUTE_TYPE_INVALID) << rv;
  EXPECT_EQ(t[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(t[2].ulValueLen, 1u);
  EXPECT_EQ(sign, CK_TRUE);
  EXPECT_EQ(t[3].ulValueLen, CK_UNAVAILABLE_INFORMATION);

  // After logout the private key's handle is no longer valid.
  ASSERT_EQ(F()->C_Logout(session), CKR_OK);
  EXPECT_EQ(F()->C_GetAttributeValue(session, key, t + 2, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(F()->C_Logout(session), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(Pkcs11Module, EveryMechanismSignsSingleAndMultiPartWithItsAuditRow) {
  ASSERT_EQ(login(stack->pin), CKR_OK);
  const CK_OBJECT_HANDLE key = private_key();
  struct Case {
    CK_MECHANISM_TYPE m;
    const char *digest;
  };
  const Case cases[] = {{CKM_SHA1_RSA_PKCS, "sha1"},
                        {CKM_SHA224_RSA_PKCS, "sha224"},
                        {CKM_SHA256_RSA_PKCS, "sha256"},
                        {CKM_SHA384_RSA_PKCS, "sha384"},
                        {CKM_SHA512_RSA_PKCS, "sha512"}};
  const std::string data = "pay 100 to account 12-345; ref \x01\x02";
  const std::vector<CK_MECHANISM_TYPE> listed = mechanisms();
  EXPECT_EQ(listed.size(), static_cast<std::size_t>(TOLVEX_P11_MECHANISMS));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.m);
    CK_MECHANISM mech = {c.m, nullptr, 0};
    // A mechanism this platform does not list is refused, never half done.
    if (std::find(listed.begin(), listed.end(), c.m) == listed.end()) {
      EXPECT_EQ(F()->C_SignInit(session, &mech, key), CKR_MECHANISM_INVALID);
      EXPECT_EQ(F()->C_VerifyInit(session, &mech, find(CKO_PUBLIC_KEY)[0]), CKR_MECHANISM_INVALID);
      continue;
    }
    const int before = audit_rows();
    // Single part, with the length query first.
    ASSERT_EQ(F()->C_SignInit(session, &mech, key), CKR_OK);
    CK_ULONG len = 0;
    ASSERT_EQ(F()->C_Sign(session, (CK_BYTE_PTR)data.data(), data.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 256u);
    std::string sig(len, '\0');
    CK_ULONG shortLen = 10;
    EXPECT_EQ(F()->C_Sign(session, (CK_BYTE_PTR)data.data(), data.size(), (CK_BYTE_PTR)&sig[0],
                          &shortLen),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortLen, 256u);
    ASSERT_EQ(F()->C_Sign(session, (CK_BYTE_PTR)data.data(), data.size(), (CK_BYTE_PTR)&sig[0],
                          &len),
              CKR_OK);
    EXPECT_TRUE(verifies_with_certificate(c.digest, data, sig));
    EXPECT_EQ(audit_rows(), before + 1);
    // Multi-part over three pieces gives a signature of the same data.
    ASSERT_EQ(F()->C_SignInit(session, &mech, key), CKR_OK);
    ASSERT_EQ(F()->C_SignUpdate(session, (CK_BYTE_PTR)data.data(), 5), CKR_OK);
    ASSERT_EQ(F()->C_SignUpdate(session, nullptr, 0), CKR_OK);
    ASSERT_EQ(F()->C_SignUpdate(session, (CK_BYTE_PTR)data.data() + 5, data.size() - 5), CKR_OK);
    std::string multi(256, '\0');
    len = multi.size();
    ASSERT_EQ(F()->C_SignFinal(session, (CK_BYTE_PTR)&multi[0], &len), CKR_OK);
    EXPECT_EQ(multi, sig);  // PKCS #1 v1.5 is deterministic
    // And the module's own verification agrees, and refuses a changed one.
    CK_OBJECT_HANDLE pub = find(CKO_PUBLIC_KEY)[0];
    ASSERT_EQ(F()->C_VerifyInit(session, &mech, pub), CKR_OK);
    EXPECT_EQ(F()->C_Verify(session, (CK_BYTE_PTR)data.data(), data.size(), (CK_BYTE_PTR)&sig[0],
                            sig.size()),
              CKR_OK);
    sig[100] ^= 1;
    ASSERT_EQ(F()->C_VerifyInit(session, &mech, pub), CKR_OK);
    ASSERT_EQ(F()->C_VerifyUpdate(session, (CK_BYTE_PTR)data.data(), data.size()), CKR_OK);
    EXPECT_EQ(F()->C_VerifyFinal(session, (CK_BYTE_PTR)&sig[0], sig.size()), CKR_SIGNATURE_INVALID);
  }
}

TEST_F(Pkcs11Module, DataUpToOneRequestIsSignedAndMoreIsRefused) {
  ASSERT_EQ(login(stack->pin), CKR_OK);
  const CK_OBJECT_HANDLE key = private_key();
  CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  const std::string most(4080, 'x'), over(4081, 'x');
  std::string sig(256, '\0');
  CK_ULONG len = sig.size();
  ASSERT_EQ(F()->C_SignInit(session, &mech, key), CKR_OK);
  EXPECT_EQ(F()->C_Sign(session, (CK_BYTE_PTR)most.data(), most.size(), (CK_BYTE_PTR)&sig[0], &len),
            CKR_OK);
  EXPECT_TRUE(verifies_with_certificate("sha256", most, sig));
  const int before = audit_rows();
  ASSERT_EQ(F()->C_SignInit(session, &mech, key), CKR_OK);
  EXPECT_EQ(F()->C_Sign(session, (CK_BYTE_PTR)over.data(), over.size(), (CK_BYTE_PTR)&sig[0], &len),
            CKR_DATA_LEN_RANGE);
  // The operation ended: a new one may start.
  ASSERT_EQ(F()->C_SignInit(session, &mech, key), CKR_OK);
  ASSERT_EQ(F()->C_SignUpdate(session, (CK_BYTE_PTR)most.data(), most.size()), CKR_OK);
  EXPECT_EQ(F()->C_SignUpdate(session, (CK_BYTE_PTR)"y", 1), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(F()->C_SignFinal(session, (CK_BYTE_PTR)&sig[0], &len), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(audit_rows(), before);  // nothing reached the HSM
}

TEST_F(Pkcs11Module, BadHandlesMechanismsAndArguments) {
  CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_ULONG len = 0;
  CK_SESSION_INFO si;
  const CK_OBJECT_HANDLE pub = find(CKO_PUBLIC_KEY)[0];
  EXPECT_EQ(F()->C_GetSessionInfo(session + 100, &si), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(F()->C_GetSessionInfo(session, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(F()->C_SignInit(session + 100, &mech, pub), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(F()->C_Sign(session, nullptr, 0, nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(F()->C_GetAttributeValue(session, 0xDEAD, nullptr, 0), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(F()->C_GetAttributeValue(session, pub, nullptr, 3), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(F()->C_OpenSession(slot, 0, nullptr, nullptr, &len), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(F()->C_OpenSession(7, CKF_SERIAL_SESSION, nullptr, nullptr, &len), CKR_SLOT_ID_INVALID);
  CK_ULONG count = 0;
  EXPECT_EQ(F()->C_GetMechanismList(slot, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, static_cast<CK_ULONG>(TOLVEX_P11_MECHANISMS));
  std::vector<CK_MECHANISM_TYPE> mechs(1);
  EXPECT_EQ(F()->C_GetMechanismList(slot, mechs.data(), &(count = 1)), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, static_cast<CK_ULONG>(TOLVEX_P11_MECHANISMS));
  EXPECT_EQ(F()->C_GetMechanismList(slot, mechs.data(), nullptr), CKR_ARGUMENTS_BAD);
  // The slot list answers as the mechanism list does: its length, a short
  // buffer refused with the length, no count an argument error.
  CK_ULONG slots = 0;
  ASSERT_EQ(F()->C_GetSlotList(CK_TRUE, nullptr, &slots), CKR_OK);
  ASSERT_GE(slots, 1u);
  std::vector<CK_SLOT_ID> ids(slots);
  EXPECT_EQ(F()->C_GetSlotList(CK_TRUE, ids.data(), &(count = slots - 1)), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, slots);
  EXPECT_EQ(F()->C_GetSlotList(CK_TRUE, ids.data(), nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(F()->C_GetSlotList(CK_TRUE, ids.data(), &(count = slots)), CKR_OK);
  EXPECT_EQ(count, slots);
  EXPECT_EQ(ids.back(), slots - 1);

  // Signing needs the login and the private key, with a mechanism offered
  // and without parameters.
  EXPECT_EQ(F()->C_SignInit(session, &mech, pub + 1), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(login(stack->pin), CKR_OK);
  const CK_OBJECT_HANDLE key = private_key();
  CK_MECHANISM raw = {CKM_RSA_PKCS, nullptr, 0}, withParam = {CKM_SHA256_RSA_PKCS, &len, sizeof len};
  EXPECT_EQ(F()->C_SignInit(session, &mech, pub), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(F()->C_SignInit(session, &mech, 0x7777), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(F()->C_SignInit(session, &raw, key), CKR_MECHANISM_INVALID);
  EXPECT_EQ(F()->C_SignInit(session, &withParam, key), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(F()->C_SignInit(session, nullptr, key), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(F()->C_SignInit(session, &mech, key), CKR_OK);
  EXPECT_EQ(F()->C_SignInit(session, &mech, key), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(F()->C_Sign(session, nullptr, 5, nullptr, &len), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(F()->C_Sign(session, nullptr, 0, nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
  // A signature of the wrong length never verifies.
  ASSERT_EQ(F()->C_VerifyInit(session, &mech, pub), CKR_OK);
  EXPECT_EQ(F()->C_VerifyInit(session, &mech, pub), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(F()->C_VerifyInit(session + 100, &mech, pub), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(F()->C_Verify(session, (CK_BYTE_PTR) "a", 1, (CK_BYTE_PTR) "b", 1),
            CKR_SIGNATURE_LEN_RANGE);
  // Every refusal of C_Verify and C_VerifyFinal ends the verification.
  struct Refusal {
    const char *name;
    bool final;
    CK_BYTE_PTR data, sig;
    CK_ULONG sigLen;
    CK_RV rv;
  } refusals[] = {
      {"C_Verify, no data", false, nullptr, (CK_BYTE_PTR) "b", 1, CKR_ARGUMENTS_BAD},
      {"C_Verify, no signature", false, (CK_BYTE_PTR) "a", nullptr, 1, CKR_ARGUMENTS_BAD},
      {"C_Verify, short signature", false, (CK_BYTE_PTR) "a", (CK_BYTE_PTR) "b", 1,
       CKR_SIGNATURE_LEN_RANGE},
      {"C_VerifyFinal, no signature", true, nullptr, nullptr, 1, CKR_ARGUMENTS_BAD},
      {"C_VerifyFinal, short signature", true, nullptr, (CK_BYTE_PTR) "b", 1,
       CKR_SIGNATURE_LEN_RANGE},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(F()->C_VerifyInit(session, &mech, pub), CKR_OK);
    const auto call = [&] {
      return r.final ? F()->C_VerifyFinal(session, r.sig, r.sigLen)
                     : F()->C_Verify(session, r.data, r.data ? 1 : 5, r.sig, r.sigLen);
    };
    EXPECT_EQ(call(), r.rv);
    EXPECT_EQ(call(), CKR_OPERATION_NOT_INITIALIZED);
  }
  // Closing the last session ends the login.
  ASSERT_EQ(F()->C_CloseSession(session), CKR_OK);
  EXPECT_EQ(F()->C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);
  ASSERT_EQ(F()->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  EXPECT_EQ(F()->C_GetSessionInfo(session, &si), CKR_OK);
  EXPECT_EQ(si.state, static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION));
}

TEST_F(Pkcs11Module, SessionsSignFromManyThreads) {
  ASSERT_EQ(login(stack->pin), CKR_OK);
  const CK_OBJECT_HANDLE key = private_key();
  std::vector<std::thread> threads;
  std::vector<std::vector<std::pair<std::string, std::string>>> signed_(8);
  std::vector<std::string> why(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      CK_SESSION_HANDLE s = 0;
      CK_RV rv = F()->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
      for (int i = 0; i < 4 && rv == CKR_OK; ++i) {
        const std::string data = "thread " + std::to_string(t) + " " + std::to_string(i);
        CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        std::string sig(256, '\0');
        CK_ULONG len = sig.size();
        if ((rv = F()->C_SignInit(s, &mech, key)) != CKR_OK ||
            (rv = F()->C_Sign(s, (CK_BYTE_PTR)data.data(), data.size(), (CK_BYTE_PTR)&sig[0],
                              &len)) != CKR_OK)
          break;
        signed_[t].emplace_back(data, sig);
      }
      if (rv != CKR_OK) why[t] = "rv " + std::to_string(rv);
      F()->C_CloseSession(s);
    });
  }
  for (auto &th : threads) th.join();
  // The library's error lines, for a run where a call failed.
  std::string errors;
  for (int t = 0; t < 8 && errors.empty(); ++t)
    if (!why[t].empty())
      errors = p11test::sh("grep -h -A1 '\\[E\\]' " + stack->dir + "/tolvsec*.log | tail -n 60");
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(signed_[t].size(), 4u) << "thread " << t << " " << why[t] << "\n" << errors;
    for (const auto &ds : signed_[t])
      EXPECT_TRUE(verifies_with_certificate("sha256", ds.first, ds.second)) << ds.first;
  }
}

// Last of the suite's shared token: it locks the token and sets the PIN
// again.
TEST_F(Pkcs11Module, WrongPinsAreCountedAndLockTheToken) {
  CK_TOKEN_INFO ti;
  // PinTries=3 in the stack's tolvex.ini.
  EXPECT_EQ(login("0000-bad"), CKR_PIN_INCORRECT);
  ASSERT_EQ(F()->C_GetTokenInfo(slot, &ti), CKR_OK);
  EXPECT_TRUE(ti.flags & CKF_USER_PIN_COUNT_LOW);
  EXPECT_FALSE(ti.flags & CKF_USER_PIN_FINAL_TRY);
  EXPECT_EQ(login("x"), CKR_PIN_INCORRECT);  // a PIN of no valid length counts too
  ASSERT_EQ(F()->C_GetTokenInfo(slot, &ti), CKR_OK);
  EXPECT_TRUE(ti.flags & CKF_USER_PIN_FINAL_TRY);
  // A good PIN before the limit clears the count.
  ASSERT_EQ(login(stack->pin), CKR_OK);
  ASSERT_EQ(F()->C_Logout(session), CKR_OK);
  ASSERT_EQ(F()->C_GetTokenInfo(slot, &ti), CKR_OK);
  EXPECT_FALSE(ti.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY));

  for (int i = 0; i < 3; ++i) EXPECT_EQ(login("0000-bad"), CKR_PIN_INCORRECT) << i;
  EXPECT_EQ(login(stack->pin), CKR_PIN_LOCKED);
  ASSERT_EQ(F()->C_GetTokenInfo(slot, &ti), CKR_OK);
  EXPECT_TRUE(ti.flags & CKF_USER_PIN_LOCKED);
  // The count is kept in the key database: another process sees it (under
  // Wine the native build's module, in a Linux process).
  int st = -1;
  std::string env;
  if (sh("command -v pkcs11-tool").empty()) {
    ADD_FAILURE() << "pkcs11-tool is not installed (scripts/deps.sh installs opensc)";
  } else if (p11test::client_env(&env)) {
    const std::string out = sh(
        "echo -n hi > " + stack->dir + "/d && " + env + "TOLVEX_DIR=" + stack->dir +
            " TOLVEX_LIBRARY=" + p11test::kNative + "/tolvex/libtolvex.so.0 pkcs11-tool --module " +
            p11test::kNativeModule + " --login --pin " + stack->pin +
            " --sign -m SHA256-RSA-PKCS -i " + stack->dir + "/d 2>&1",
        &st);
    EXPECT_NE(out.find("CKR_PIN_LOCKED"), std::string::npos) << out;
  }
  // The operator sets the PIN again; the count starts again.
  const std::string again = sh(stack->ctl("pkcs11-set-pin --institution P11BANK --iterations "
                                          "20000 --pin-file " + stack->dir + "/pin 2>&1"),
                               &st);
  ASSERT_EQ(st, 0) << again;
  EXPECT_EQ(login(stack->pin), CKR_OK);
}

// The HSM side failing under the module: a key the HSM no longer holds
// (its indexes emptied) and a simulator that is gone.
TEST_F(Pkcs11Module, HsmWithoutTheKeyOrGoneIsADeviceError) {
  ASSERT_EQ(login(stack->pin), CKR_OK);
  const CK_OBJECT_HANDLE key = private_key();
  CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  std::string sig(256, '\0');
  CK_ULONG len = sig.size();
  sh(p11test::kStack + " stop " + stack->dir);
  ASSERT_EQ(F()->C_SignInit(session, &mech, key), CKR_OK);
  EXPECT_EQ(F()->C_Sign(session, (CK_BYTE_PTR) "x", 1, (CK_BYTE_PTR)&sig[0], &len),
            CKR_DEVICE_ERROR);
  // A simulator on the same port without the key's index.
  sh("rm -f " + stack->dir + "/hsmsim.state");
  const std::string start =
      p11test::kNative + "/tools/hsmsim/hsmsim --listen 127.0.0.1:" + std::to_string(stack->port) +
      " --lmk " + stack->dir + "/hsm.lmk --state " + stack->dir + "/hsm2.state --log-level E";
  sh("(" + start + " >" + stack->dir + "/sim2.out 2>&1 & echo $! >" + stack->dir +
     "/hsmsim.pid); i=0; while [ ! -s " + stack->dir + "/sim2.out ] && [ $i -lt 300 ]; do sleep 0.1;"
     " i=$((i+1)); done");
  ASSERT_EQ(F()->C_SignInit(session, &mech, key), CKR_OK);
  EXPECT_EQ(F()->C_Sign(session, (CK_BYTE_PTR) "x", 1, (CK_BYTE_PTR)&sig[0], &len),
            CKR_DEVICE_ERROR);
  // The operation ended with the failure.
  EXPECT_EQ(F()->C_SignFinal(session, (CK_BYTE_PTR)&sig[0], &len), CKR_OPERATION_NOT_INITIALIZED);
}

}  // namespace

namespace {

// The token commands of tolvexctl: what they store and what they refuse.
TEST_F(Pkcs11Module, TokenCommandsStoreNoClearPinAndRefuseBadInput) {
  const std::string db = "sqlite3 " + stack->dir + "/keys.db ";
  const std::string record =
      sh(db + "\"SELECT P11_PIN FROM TP_P11_TOKEN WHERE P11_COD_INSTITUCION='P11BANK'\"");
  EXPECT_EQ(record.rfind("pbkdf2-sha256$20000$", 0), 0u) << record;
  EXPECT_EQ(record.find(stack->pin), std::string::npos);
  // A PIN set again gets a fresh salt.
  int st = -1;
  sh(stack->ctl("pkcs11-set-pin --institution P11BANK --iterations 20000 --pin-file " +
                stack->dir + "/pin"),
     &st);
  ASSERT_EQ(st, 0);
  EXPECT_NE(sh(db + "\"SELECT P11_PIN FROM TP_P11_TOKEN\""), record);

  struct Case {
    std::string args, input;
    int status;
    const char *text;
  };
  const Case cases[] = {
      {"pkcs11-set-pin --institution P11BANK", "abc\n", 1, "the PIN must have 4 to 64 characters"},
      {"pkcs11-set-pin --institution P11BANK --iterations 5", "4711-p11\n", 2, "--iterations"},
      {"pkcs11-set-pin --institution P11BANK 4711-p11", "", 2, "argument"},
      {"pkcs11-set-pin", "4711-p11\n", 2, "--institution is required"},
      {"pkcs11-cert --institution NOPE", "", 1, "no active private key 2 of NOPE"},
      {"pkcs11-cert --institution P11BANK --key-number 1", "", 1, "no active private key 1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    std::ofstream(stack->file("input")) << c.input;
    const std::string out = sh(stack->ctl(c.args) + " <" + stack->dir + "/input 2>&1", &st);
    EXPECT_EQ(st, c.status) << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
  }
  // The PIN of the first refusal was not stored: the token's PIN still works.
  EXPECT_EQ(login(stack->pin), CKR_OK);
}

}  // namespace

namespace {

// A set of two HSMs that loses its first host while threads sign: a call
// cut by the loss may fail (a device error, never a crash or a wrong
// signature); the calls after it go to the other host and succeed.
TEST(Pkcs11Set, HostLostWhileSigningFailsOverToTheOther) {
  p11test::Stack stack;
  ASSERT_TRUE(stack.start(true)) << sh("cat " + stack.dir + "/stack.err");
  ASSERT_NE(F(), nullptr);
  ASSERT_EQ(F()->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(F()->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(F()->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)stack.pin.data(), stack.pin.size()), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
  CK_OBJECT_HANDLE key = 0, pub = 0;
  CK_ULONG n = 0;
  F()->C_FindObjectsInit(s, &t, 1);
  F()->C_FindObjects(s, &key, 1, &n);
  F()->C_FindObjectsFinal(s);
  cls = CKO_PUBLIC_KEY;
  F()->C_FindObjectsInit(s, &t, 1);
  F()->C_FindObjects(s, &pub, 1, &n);
  F()->C_FindObjectsFinal(s);

  constexpr int kThreads = 4, kAfter = 5;
  std::atomic<int> started{0};
  std::atomic<bool> killed{false};
  std::vector<std::vector<CK_RV>> before(kThreads), after(kThreads);
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      CK_SESSION_HANDLE own = 0;
      if (F()->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK) return;
      bool counted = false;
      for (int done = 0; done < kAfter;) {
        const bool late = killed;
        const std::string data = "set " + std::to_string(i) + " " + std::to_string(done);
        CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        std::string sig(256, '\0');
        CK_ULONG len = sig.size();
        CK_RV rv = F()->C_SignInit(own, &mech, key);
        if (rv == CKR_OK)
          rv = F()->C_Sign(own, (CK_BYTE_PTR)data.data(), data.size(), (CK_BYTE_PTR)&sig[0], &len);
        if (rv == CKR_OK && (F()->C_VerifyInit(own, &mech, pub) != CKR_OK ||
                             F()->C_Verify(own, (CK_BYTE_PTR)data.data(), data.size(),
                                           (CK_BYTE_PTR)&sig[0], len) != CKR_OK))
          ++bad[i];
        (late ? after : before)[i].push_back(rv);
        if (!counted && before[i].size() >= 2) {
          counted = true;
          ++started;
        }
        if (late) ++done;
      }
      F()->C_CloseSession(own);
    });
  }
  while (started < kThreads) std::this_thread::yield();
  sh("kill -9 $(cat " + stack.dir + "/hsmsim.pid)");
  killed = true;
  for (auto &th : threads) th.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    EXPECT_EQ(bad[i], 0) << "a signature that does not verify";
    for (CK_RV rv : before[i]) EXPECT_TRUE(rv == CKR_OK || rv == CKR_DEVICE_ERROR) << rv;
    // The call under way when the host died may fail; the others do not.
    int failed = 0;
    for (CK_RV rv : after[i]) {
      EXPECT_TRUE(rv == CKR_OK || rv == CKR_DEVICE_ERROR) << rv;
      failed += rv != CKR_OK;
    }
    EXPECT_LE(failed, 1);
  }
  F()->C_Finalize(nullptr);
  stack.stop();
}

}  // namespace
