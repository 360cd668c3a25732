// exports.cpp - the module's C_ functions: each one it offers is one method
// of the one Module, called through call() (the sign and verify families
// alike), which turns any exception into a return code; those the module
// does not offer answer CKR_FUNCTION_NOT_SUPPORTED.
#include <new>

#include "cryptoki.h"
#include "export.h"
#include "module.h"

namespace {

template <class... Params, class... Args>
CK_RV call(CK_RV (p11::Module::*method)(Params...), Args... args) {
  try {
    return (p11::module().*method)(args...);
  } catch (const std::bad_alloc &) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

CK_FUNCTION_LIST g_functions;

}  // namespace

TVX_P11_EXPORT CK_RV C_Initialize(void *init_args) {
  return call(&p11::Module::initialize, init_args);
}

TVX_P11_EXPORT CK_RV C_Finalize(void *reserved) { return call(&p11::Module::finalize, reserved); }

TVX_P11_EXPORT CK_RV C_GetInfo(CK_INFO *info) { return call(&p11::Module::get_info, info); }

TVX_P11_EXPORT CK_RV C_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID *slot_list, CK_ULONG_PTR count) {
  return call(&p11::Module::get_slot_list, token_present, slot_list, count);
}

TVX_P11_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slot_id, CK_SLOT_INFO *info) {
  return call(&p11::Module::get_slot_info, slot_id, info);
}

TVX_P11_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slot_id, CK_TOKEN_INFO *info) {
  return call(&p11::Module::get_token_info, slot_id, info);
}

TVX_P11_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID *, void *) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE *mechanism_list, CK_ULONG_PTR count) {
  return call(&p11::Module::get_mechanism_list, slot_id, mechanism_list, count);
}

TVX_P11_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO *info) {
  return call(&p11::Module::get_mechanism_info, slot_id, type, info);
}

TVX_P11_EXPORT CK_RV C_InitToken(CK_SLOT_ID, CK_BYTE_PTR , CK_ULONG, CK_BYTE_PTR ) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE, CK_BYTE_PTR , CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE, CK_BYTE_PTR , CK_ULONG, CK_BYTE_PTR , CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                                   CK_SESSION_HANDLE_PTR session) {
  return call(&p11::Module::open_session, slot, flags, session);
}

TVX_P11_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE session) {
  return call(&p11::Module::close_session, session);
}

TVX_P11_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slot_id) {
  return call(&p11::Module::close_all_sessions, slot_id);
}

TVX_P11_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO *info) {
  return call(&p11::Module::get_session_info, session, info);
}

TVX_P11_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR , CK_ULONG_PTR ) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR , CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user_type, CK_BYTE_PTR pin, CK_ULONG pin_len) {
  return call(&p11::Module::login, session, user_type, pin, pin_len);
}

TVX_P11_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE session) {
  return call(&p11::Module::logout, session);
}

TVX_P11_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE *, CK_ULONG, CK_OBJECT_HANDLE *) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE *, CK_ULONG, CK_OBJECT_HANDLE *) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
  return call(&p11::Module::get_object_size, session, object, size);
}

TVX_P11_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE *templ, CK_ULONG count) {
  return call(&p11::Module::get_attribute_value, session, object, templ, count);
}

TVX_P11_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE *, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE *templ, CK_ULONG count) {
  return call(&p11::Module::find_objects_init, session, templ, count);
}

TVX_P11_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *object, CK_ULONG max_object_count, CK_ULONG_PTR object_count) {
  return call(&p11::Module::find_objects, session, object, max_object_count, object_count);
}

TVX_P11_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE session) {
  return call(&p11::Module::find_objects_final, session);
}

TVX_P11_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE, CK_MECHANISM *, CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE, CK_BYTE_PTR , CK_ULONG, CK_BYTE_PTR , CK_ULONG_PTR ) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR , CK_ULONG, CK_BYTE_PTR , CK_ULONG_PTR ) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR , CK_ULONG_PTR ) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE, CK_MECHANISM *, CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE, CK_BYTE_PTR , CK_ULONG, CK_BYTE_PTR , CK_ULONG_PTR ) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR , CK_ULONG, CK_BYTE_PTR , CK_ULONG_PTR ) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR , CK_ULONG_PTR ) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE, CK_MECHANISM *) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE, CK_BYTE_PTR , CK_ULONG, CK_BYTE_PTR , CK_ULONG_PTR ) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR , CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE, CK_BYTE_PTR , CK_ULONG_PTR ) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key) {
  return call(&p11::Module::sign_init, session, mechanism, key);
}

TVX_P11_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature, CK_ULONG_PTR signature_len) {
  return call(&p11::Module::sign, session, data, data_len, signature, signature_len);
}

TVX_P11_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len) {
  return call(&p11::Module::sign_update, session, part, part_len);
}

TVX_P11_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signature_len) {
  return call(&p11::Module::sign_final, session, signature, signature_len);
}

TVX_P11_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM *, CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR , CK_ULONG, CK_BYTE_PTR , CK_ULONG_PTR ) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key) {
  return call(&p11::Module::verify_init, session, mechanism, key);
}

TVX_P11_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature, CK_ULONG signature_len) {
  return call(&p11::Module::verify, session, data, data_len, signature, signature_len);
}

TVX_P11_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len) {
  return call(&p11::Module::verify_update, session, part, part_len);
}

TVX_P11_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signature_len) {
  return call(&p11::Module::verify_final, session, signature, signature_len);
}

TVX_P11_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM *, CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR , CK_ULONG, CK_BYTE_PTR , CK_ULONG_PTR ) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR , CK_ULONG, CK_BYTE_PTR , CK_ULONG_PTR ) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR , CK_ULONG, CK_BYTE_PTR , CK_ULONG_PTR ) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR , CK_ULONG, CK_BYTE_PTR , CK_ULONG_PTR ) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR , CK_ULONG, CK_BYTE_PTR , CK_ULONG_PTR ) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM *, CK_ATTRIBUTE *, CK_ULONG, CK_OBJECT_HANDLE *) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM *, CK_ATTRIBUTE *, CK_ULONG, CK_ATTRIBUTE *, CK_ULONG, CK_OBJECT_HANDLE *, CK_OBJECT_HANDLE *) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM *, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR , CK_ULONG_PTR ) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM *, CK_OBJECT_HANDLE, CK_BYTE_PTR , CK_ULONG, CK_ATTRIBUTE *, CK_ULONG, CK_OBJECT_HANDLE *) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM *, CK_OBJECT_HANDLE, CK_ATTRIBUTE *, CK_ULONG, CK_OBJECT_HANDLE *) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR , CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR , CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

TVX_P11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  CK_FUNCTION_LIST &f = g_functions;
  f.version.major = 2;
  f.version.minor = 40;
  f.C_Initialize = C_Initialize;
  f.C_Finalize = C_Finalize;
  f.C_GetInfo = C_GetInfo;
  f.C_GetSlotList = C_GetSlotList;
  f.C_GetSlotInfo = C_GetSlotInfo;
  f.C_GetTokenInfo = C_GetTokenInfo;
  f.C_WaitForSlotEvent = C_WaitForSlotEvent;
  f.C_GetMechanismList = C_GetMechanismList;
  f.C_GetMechanismInfo = C_GetMechanismInfo;
  f.C_InitToken = C_InitToken;
  f.C_InitPIN = C_InitPIN;
  f.C_SetPIN = C_SetPIN;
  f.C_OpenSession = C_OpenSession;
  f.C_CloseSession = C_CloseSession;
  f.C_CloseAllSessions = C_CloseAllSessions;
  f.C_GetSessionInfo = C_GetSessionInfo;
  f.C_GetOperationState = C_GetOperationState;
  f.C_SetOperationState = C_SetOperationState;
  f.C_Login = C_Login;
  f.C_Logout = C_Logout;
  f.C_CreateObject = C_CreateObject;
  f.C_CopyObject = C_CopyObject;
  f.C_DestroyObject = C_DestroyObject;
  f.C_GetObjectSize = C_GetObjectSize;
  f.C_GetAttributeValue = C_GetAttributeValue;
  f.C_SetAttributeValue = C_SetAttributeValue;
  f.C_FindObjectsInit = C_FindObjectsInit;
  f.C_FindObjects = C_FindObjects;
  f.C_FindObjectsFinal = C_FindObjectsFinal;
  f.C_EncryptInit = C_EncryptInit;
  f.C_Encrypt = C_Encrypt;
  f.C_EncryptUpdate = C_EncryptUpdate;
  f.C_EncryptFinal = C_EncryptFinal;
  f.C_DecryptInit = C_DecryptInit;
  f.C_Decrypt = C_Decrypt;
  f.C_DecryptUpdate = C_DecryptUpdate;
  f.C_DecryptFinal = C_DecryptFinal;
  f.C_DigestInit = C_DigestInit;
  f.C_Digest = C_Digest;
  f.C_DigestUpdate = C_DigestUpdate;
  f.C_DigestKey = C_DigestKey;
  f.C_DigestFinal = C_DigestFinal;
  f.C_SignInit = C_SignInit;
  f.C_Sign = C_Sign;
  f.C_SignUpdate = C_SignUpdate;
  f.C_SignFinal = C_SignFinal;
  f.C_SignRecoverInit = C_SignRecoverInit;
  f.C_SignRecover = C_SignRecover;
  f.C_VerifyInit = C_VerifyInit;
  f.C_Verify = C_Verify;
  f.C_VerifyUpdate = C_VerifyUpdate;
  f.C_VerifyFinal = C_VerifyFinal;
  f.C_VerifyRecoverInit = C_VerifyRecoverInit;
  f.C_VerifyRecover = C_VerifyRecover;
  f.C_DigestEncryptUpdate = C_DigestEncryptUpdate;
  f.C_DecryptDigestUpdate = C_DecryptDigestUpdate;
  f.C_SignEncryptUpdate = C_SignEncryptUpdate;
  f.C_DecryptVerifyUpdate = C_DecryptVerifyUpdate;
  f.C_GenerateKey = C_GenerateKey;
  f.C_GenerateKeyPair = C_GenerateKeyPair;
  f.C_WrapKey = C_WrapKey;
  f.C_UnwrapKey = C_UnwrapKey;
  f.C_DeriveKey = C_DeriveKey;
  f.C_SeedRandom = C_SeedRandom;
  f.C_GenerateRandom = C_GenerateRandom;
  f.C_GetFunctionStatus = C_GetFunctionStatus;
  f.C_CancelFunction = C_CancelFunction;
  f.C_GetFunctionList = C_GetFunctionList;
  *list = &f;
  return CKR_OK;
}
