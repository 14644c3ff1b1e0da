// OID information: one fixed table (hash, encryption, public-key and signature algorithms
// of the RSA and GOST families, enhanced key usages) and the enhanced key usages that
// callers register, kept in $KORVEL_CAPI_HOME/oidinfo.conf.
//
// Display names are compared with configuration values and printed in reports, so they
// never change: RSA-side algorithms carry the platform's short names, GOST ones the
// standards' designations.
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "stand-ins/cryptoapi/CapiAsn1.h"

using namespace korvel::capi;
namespace w = wincrypt;

namespace {

struct Row {
  const char* Oid;
  const char16_t* Name;
  DWORD Group;
  ALG_ID Alg;
  ALG_ID PubKeyAlg;  // signature rows: the public-key algorithm (extra information)
};

constexpr ALG_ID kCngOnly = w::CALG_OID_INFO_CNG_ONLY;

const Row kRows[] = {
    // hash algorithms
    {"1.2.840.113549.2.2", u"md2", 1, 0x8001, 0},
    {"1.2.840.113549.2.5", u"md5", 1, w::CALG_MD5, 0},
    {"1.3.14.3.2.26", u"sha1", 1, w::CALG_SHA1, 0},
    {"2.16.840.1.101.3.4.2.1", u"sha256", 1, w::CALG_SHA_256, 0},
    {"2.16.840.1.101.3.4.2.2", u"sha384", 1, w::CALG_SHA_384, 0},
    {"2.16.840.1.101.3.4.2.3", u"sha512", 1, w::CALG_SHA_512, 0},
    {"1.2.643.2.2.9", u"GOST R 34.11-94", 1, w::CALG_GR3411, 0},
    {"1.2.643.7.1.1.2.2", u"GOST R 34.11-2012 256", 1, w::CALG_GR3411_2012_256, 0},
    {"1.2.643.7.1.1.2.3", u"GOST R 34.11-2012 512", 1, w::CALG_GR3411_2012_512, 0},
    // encryption algorithms
    {"1.2.840.113549.3.2", u"rc2", 2, w::CALG_RC2, 0},
    {"1.2.840.113549.3.4", u"rc4", 2, w::CALG_RC4, 0},
    {"1.3.14.3.2.7", u"des", 2, w::CALG_DES, 0},
    {"1.2.840.113549.3.7", u"3des", 2, w::CALG_3DES, 0},
    {"2.16.840.1.101.3.4.1.2", u"aes128", 2, w::CALG_AES_128, 0},
    {"2.16.840.1.101.3.4.1.22", u"aes192", 2, w::CALG_AES_192, 0},
    {"2.16.840.1.101.3.4.1.42", u"aes256", 2, w::CALG_AES_256, 0},
    {"1.2.643.2.2.21", u"GOST 28147-89", 2, w::CALG_G28147, 0},
    // public-key algorithms
    {"1.2.840.113549.1.1.1", u"RSA", 3, w::CALG_RSA_KEYX, 0},
    {"1.2.840.10040.4.1", u"DSA", 3, 0x2200, 0},
    {"1.2.840.10045.2.1", u"ECC", 3, kCngOnly, 0},
    {"1.2.643.2.2.19", u"GOST R 34.10-2001", 3, w::CALG_GR3410EL, 0},
    {"1.2.643.7.1.1.1.1", u"GOST R 34.10-2012 256", 3, w::CALG_GR3410_12_256, 0},
    {"1.2.643.7.1.1.1.2", u"GOST R 34.10-2012 512", 3, w::CALG_GR3410_12_512, 0},
    // signature algorithms: ALG_ID of the hash, extra information the public-key ALG_ID
    {"1.2.840.113549.1.1.4", u"md5RSA", 4, w::CALG_MD5, w::CALG_RSA_SIGN},
    {"1.2.840.113549.1.1.5", u"sha1RSA", 4, w::CALG_SHA1, w::CALG_RSA_SIGN},
    {"1.3.14.3.2.29", u"sha1RSA", 4, w::CALG_SHA1, w::CALG_RSA_SIGN},
    {"1.2.840.113549.1.1.11", u"sha256RSA", 4, w::CALG_SHA_256, w::CALG_RSA_SIGN},
    {"1.2.840.113549.1.1.12", u"sha384RSA", 4, w::CALG_SHA_384, w::CALG_RSA_SIGN},
    {"1.2.840.113549.1.1.13", u"sha512RSA", 4, w::CALG_SHA_512, w::CALG_RSA_SIGN},
    {"1.2.840.10045.4.3.2", u"sha256ECDSA", 4, kCngOnly, kCngOnly},
    {"1.2.643.2.2.3", u"GOST R 34.11-94/34.10-2001", 4, w::CALG_GR3411, w::CALG_GR3410EL},
    {"1.2.643.7.1.1.3.2", u"GOST R 34.11-2012/34.10-2012 256", 4, w::CALG_GR3411_2012_256, w::CALG_GR3410_12_256},
    {"1.2.643.7.1.1.3.3", u"GOST R 34.11-2012/34.10-2012 512", 4, w::CALG_GR3411_2012_512, w::CALG_GR3410_12_512},
    // enhanced key usages
    {"1.3.6.1.5.5.7.3.1", u"Server Authentication", 7, 0, 0},
    {"1.3.6.1.5.5.7.3.2", u"Client Authentication", 7, 0, 0},
    {"1.3.6.1.5.5.7.3.3", u"Code Signing", 7, 0, 0},
    {"1.3.6.1.5.5.7.3.4", u"Secure Email", 7, 0, 0},
    {"1.3.6.1.5.5.7.3.8", u"Time Stamping", 7, 0, 0},
    {"1.3.6.1.5.5.7.3.9", u"OCSP Signing", 7, 0, 0},
    {"1.3.6.1.4.1.311.10.3.4", u"Encrypting File System", 7, 0, 0},
    {"1.3.6.1.4.1.311.10.3.12", u"Document Signing", 7, 0, 0},
    {"1.3.6.1.4.1.311.20.2.2", u"Smart Card Logon", 7, 0, 0},
    {"2.5.29.37.0", u"Any Purpose", 7, 0, 0},
};

// A record handed to callers with the text it points to. Records live as long as the
// library: the pointers it hands out stay valid until it is unloaded.
struct Entry {
  CRYPT_OID_INFO Info{};
  std::string Oid;
  std::u16string Name;
  DWORD Extra[2] = {};
};

struct Table {
  std::mutex M;
  std::vector<Entry*> Fixed;
  std::vector<Entry*> Registered;
  std::vector<Entry*> Retired;  // earlier registrations, kept for the pointers handed out
  std::string LoadedPath;
  struct timespec LoadedTime {};
  off_t LoadedSize = -1;
  ~Table() {
    for (auto* list : {&Fixed, &Registered, &Retired})
      for (Entry* e : *list) delete e;
  }
};

Entry* MakeEntry(const std::string& oid, const std::u16string& name, DWORD group, ALG_ID alg, ALG_ID pub) {
  auto* e = new Entry;
  e->Oid = oid;
  e->Name = name;
  e->Info.cbSize = sizeof(CRYPT_OID_INFO);
  e->Info.pszOID = e->Oid.c_str();
  e->Info.pwszName = e->Name.c_str();
  e->Info.dwGroupId = group;
  e->Info.Algid = alg;
  if (pub) {
    e->Extra[0] = pub;
    e->Info.ExtraInfo.cbData = sizeof(DWORD);
    e->Info.ExtraInfo.pbData = reinterpret_cast<BYTE*>(e->Extra);
  }
  return e;
}

Table& TheTable() {
  static Table table;
  static const bool filled = [] {
    for (const auto& r : kRows) table.Fixed.push_back(MakeEntry(r.Oid, r.Name, r.Group, r.Alg, r.PubKeyAlg));
    return true;
  }();
  (void)filled;
  return table;
}

std::string ConfPath() { return CapiHome() + "/oidinfo.conf"; }

// oidinfo.conf: one registration a line, "<group>\t<OID>\t<name, UTF-8>".
void ReloadLocked(Table& t) {
  std::string path = ConfPath();
  struct stat st {};
  bool exists = stat(path.c_str(), &st) == 0;
  if (path == t.LoadedPath && ((!exists && t.LoadedSize < 0) ||
                               (exists && st.st_size == t.LoadedSize && st.st_mtim.tv_sec == t.LoadedTime.tv_sec &&
                                st.st_mtim.tv_nsec == t.LoadedTime.tv_nsec)))
    return;
  t.LoadedPath = path;
  t.LoadedSize = exists ? st.st_size : -1;
  t.LoadedTime = exists ? st.st_mtim : timespec{};
  // Earlier records stay allocated (callers may hold them); the list is rebuilt.
  t.Retired.insert(t.Retired.end(), t.Registered.begin(), t.Registered.end());
  t.Registered.clear();
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    std::stringstream ss(line);
    std::string group, oid, name;
    if (!std::getline(ss, group, '\t') || !std::getline(ss, oid, '\t') || !std::getline(ss, name)) continue;
    t.Registered.push_back(MakeEntry(oid, Utf8ToUtf16(name), static_cast<DWORD>(std::strtoul(group.c_str(), nullptr, 10)), 0, 0));
  }
}

bool GroupMatches(const Entry* e, DWORD group) { return group == 0 || e->Info.dwGroupId == group; }

}  // namespace

CAPI_EXPORT PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD dwKeyType, void* pvKey, DWORD dwGroupId) {
  DWORD group = dwGroupId & 0xFFFF;
  if (!pvKey || (dwKeyType != w::CRYPT_OID_INFO_OID_KEY && dwKeyType != w::CRYPT_OID_INFO_ALGID_KEY)) return nullptr;
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.M);
  ReloadLocked(t);
  for (const auto* list : {&t.Fixed, &t.Registered}) {
    for (const Entry* e : *list) {
      if (!GroupMatches(e, group)) continue;
      if (dwKeyType == w::CRYPT_OID_INFO_OID_KEY ? e->Oid == static_cast<const char*>(pvKey)
                                                 : e->Info.Algid == *static_cast<const ALG_ID*>(pvKey))
        return &e->Info;
    }
  }
  return nullptr;
}

CAPI_EXPORT BOOL CryptEnumOIDInfo(DWORD dwGroupId, DWORD dwFlags, void* pvArg, PFN_CRYPT_ENUM_OID_INFO pfnEnumOIDInfo) {
  if (!pfnEnumOIDInfo || dwFlags) return Fail(w::E_INVALIDARG);
  DWORD group = dwGroupId & 0xFFFF;
  std::vector<const CRYPT_OID_INFO*> rows;
  {
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.M);
    ReloadLocked(t);
    for (const auto* list : {&t.Fixed, &t.Registered})
      for (const Entry* e : *list)
        if (GroupMatches(e, group)) rows.push_back(&e->Info);
  }
  // The callback runs outside the lock, so it may look OIDs up itself.
  for (const auto* info : rows)
    if (!pfnEnumOIDInfo(info, pvArg)) return 0;
  return 1;
}

CAPI_EXPORT BOOL CryptRegisterOIDInfo(PCCRYPT_OID_INFO pInfo, DWORD dwFlags) {
  if (!pInfo || pInfo->cbSize != sizeof(CRYPT_OID_INFO) || dwFlags) return Fail(w::E_INVALIDARG);
  if (pInfo->dwGroupId != w::CRYPT_ENHKEY_USAGE_OID_GROUP_ID || !pInfo->pszOID || !pInfo->pwszName)
    return Fail(w::E_INVALIDARG);
  try {
    OidContent(pInfo->pszOID);
  } catch (const Asn1Error& e) {
    return Fail(e.Code);
  }
  std::string name = Utf16ToUtf8(pInfo->pwszName);
  if (name.find_first_of("\t\r\n") != std::string::npos) return Fail(w::E_INVALIDARG);
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.M);
  ReloadLocked(t);
  // One line per OID: a new registration replaces the earlier one.
  std::string text;
  for (const Entry* e : t.Registered)
    if (e->Oid != pInfo->pszOID)
      text += std::to_string(e->Info.dwGroupId) + "\t" + e->Oid + "\t" + Utf16ToUtf8(e->Name) + "\n";
  text += std::to_string(pInfo->dwGroupId) + "\t" + pInfo->pszOID + "\t" + name + "\n";
  if (!MakeFolders(CapiHome()) || !WriteFileAtomic(ConfPath(), Bytes(text.begin(), text.end())))
    return Fail(w::NTE_FAIL);
  t.LoadedPath.clear();  // read back at the next look-up
  return 1;
}
