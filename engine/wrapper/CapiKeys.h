#pragma once
// Key containers of the provider wrapper: the records through which one operation holds the
// cached signing key, the identification values the container units read of a certificate,
// the container-name readers of a certificate, container names, and the password requests
// with their texts.
#include <cstdint>
#include <vector>

#include "engine/runtime/EngineCore.h"
#include "engine/runtime/QnStrings.h"
#include "engine/wrapper/PubKeyIdent.h"
#include "engine/binding/cryptapi.h"

namespace korvel::signcore {

// The next container name of a provider's enumeration (PP_ENUMCONTAINERS after CRYPT_FIRST)
// into Name, whose usable size is Size: a later name longer than that is asked for its size
// and read again, and Name and Size grow. Len is the answer's length. False at the end of
// the list or on a failure (the library's last error tells which).
bool NextContainerName(HCRYPTPROV Prov, std::vector<BYTE>& Name, DWORD& Size, DWORD& Len);

// A provider context with the key spec of its key (1 exchange key, 2 signature key).
struct TCryptSignSet {
  HCRYPTPROV hProv = 0;
  uint32_t dwKeySpec = 0;
};

// One operation's signing certificate and its reference to the cached key. The caller sets
// aSignCert (the operation owns it and frees it at its end) and gives the reference back
// through ReleaseSignParam.
struct TSignCertParam {
  PCCERT_CONTEXT aSignCert = nullptr;
  TCryptSignSet aSignProv;
  CRYPT_KEY_PROV_INFO aKeyInfo{};
  CERT_KEY_CONTEXT aSignKeyContext{};
  AnsiString aDeviceInfo;
  String aDir;
  String ContainerName;
  bool KeysOnDisk = false;
  bool KeyIsCNG = false;
  // The texts aKeyInfo points to.
  String aKeyInfoContainer;
  String aKeyInfoProvider;
};

// What the key units read of a certificate's identification, through the identification
// unit: the UID by the UID location (31 when the certificate has none there) and the subject
// key identifier text.
int32_t KeyCertUID(PCCERT_CONTEXT Cert, const String& UIDLocation, String& UID);
void KeySubjectKeyIdText(PCCERT_CONTEXT Cert, String& Text);

// How the token serial of a key device is read (the smart-card bindings install it). Until
// then no serial can be read: TokenErrorCode -1 and 84.
using TTokenIDReader = int32_t (*)(HCRYPTPROV hProv, const String& ProvName, const AnsiString& DeviceName,
                                   int32_t& TokenErrorCode, AnsiString& sID);
void SetTokenIDReader(TTokenIDReader Reader);

// True when Text starts with Keyword, compared over the keyword's length without regard to
// case.
bool StartsWithKeyword(const String& Text, std::u16string_view Keyword);

// ---- container names of a certificate ----
// Name, or Name + " " + IteratorStr when IteratorStr is not empty and does not start with
// '0'; for disk keys the base64 of that text's bytes.
void MakeContainerName(const String& Name, const String& IteratorStr, String& FullName, bool bKeysOnDisk);
// The container number: with IteratorLocation 1 the subject's unstructuredName first, then
// the title other-name, then the unstructuredName again; non-integers count as 0. Answers
// GetKeyContainerNameStr's result.
int32_t GetCertIterator(const CERT_INFO* CertInfo, int32_t IteratorLocation, int32_t& Iterator);
// The title other-name (2.5.4.12) of the subject alternative names; empty and 0 without one.
int32_t GetKeyContainerNameStr(const CERT_INFO* CertInfo, String& Name);
// The last 16 bytes of the container-name extension 1.3.6.1.4.1.10244.4.3.
void GetCCERTContainerName(const CERT_INFO* CertInfo, String& Name);
// The name behind the LUM OID in the first directory-name alternative name; 32 without
// alternative names.
int32_t GetLUMContainerName(const CERT_INFO* CertInfo, String& Name);

// ---- password requests ----
// The caption, hint and prompts of the password requests.
extern const char16_t* const kPasswordCaption;
extern const char16_t* const kPasswordHint;
extern const char16_t* const kPFXPasswordPrompt;
// The prompt of GetKeyPassword for these switches, and its confirmation prompt.
String KeyPasswordPrompt(const String& Folder, const String& KeyName, bool bMismatch, bool bChange, bool bNew);
String KeyPasswordConfirmPrompt(const String& Folder, const String& KeyName, bool bChange);
// Each answers the length of the password entered (0 for an empty one) or -1 when the user
// refused or there is no way of asking. Buffers that held a password are wiped.
int32_t GetPasswordEx(String& Password, const String& Caption, const String& Prompt, const String& Hint,
                      bool bNewPassword);
int32_t GetKeyPassword(String& Password, const String& Folder, const String& KeyName, bool bMismatch, bool bChange,
                       bool bNew);
int32_t GetPFXPassword(String& Password);

}  // namespace korvel::signcore
