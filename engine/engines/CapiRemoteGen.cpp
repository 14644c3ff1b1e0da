// The engine's remote key generation: Start has the wrapper make a new key pair for the
// current user with a request that keeps most of the current certificate's identity, and
// Finish installs the certificate the bank issued for it. Finish replaces the
// certificate folders and the user certificate file as a whole: every new folder is built
// beside the old one and swapped in by rename, so a failure leaves the old files in place.
#include "engine/engines/CapiRemoteGen.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "engine/runtime/BufferUtils.h"
#include "engine/binding/CapiErrors.h"
#include "engine/wrapper/KeyGeneration.h"
#include "engine/engines/CapiTransfer.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/ExtLibs.h"
#include "engine/runtime/QnFiles.h"
#include "engine/binding/capi_cert.h"
#include "engine/binding/CapiCertReport.h"
#include "engine/wrapper/CapiKeys.h"
#include "engine/binding/capi_lib.h"
#include "engine/engines/ce_capi2.h"
#include "engine/runtime/EngineErrors.h"
#include "platform/TextBasics.h"

namespace korvel::signcore {

namespace w = wincrypt;
namespace fs = std::filesystem;

namespace {

std::atomic<TRemoteGenFaultHook> gFaultHook{nullptr};

fs::path PathOf(const String& Name) { return fs::path(StringToUtf8(Name)); }

// The wrapper's key-operation lock for the lifetime of the holder.
struct TKeyOperation {
  TCryptoAPI20_DLL& Wrapper;
  explicit TKeyOperation(TCryptoAPI20_DLL& W) : Wrapper(W) { Wrapper.StartKeyOperation(); }
  ~TKeyOperation() { Wrapper.EndKeyOperation(); }
  TKeyOperation(const TKeyOperation&) = delete;
  TKeyOperation& operator=(const TKeyOperation&) = delete;
};

// Files and folders written here are the user's own: 0600 and 0700.
constexpr fs::perms kOwnFile = fs::perms::owner_read | fs::perms::owner_write;

// Writes Bytes to Name through a temporary file beside it and a rename.
bool WriteFileAtomically(const fs::path& Name, const void* Bytes, size_t Size) {
  fs::path tmp = Name;
  tmp += ".rg-tmp";
  std::error_code ec0;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    fs::permissions(tmp, kOwnFile, ec0);
    out.write(static_cast<const char*>(Bytes), static_cast<std::streamsize>(Size));
    out.flush();
    if (!out) {
      out.close();
      std::error_code ec;
      fs::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, Name, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

// One folder of the Finish refill: its new contents are built in New, the old folder
// waits in Old until every swap succeeded.
struct TFolderSwap {
  fs::path Dir, New, Old;
  bool HadDir = false;
  bool Swapped = false;
};

// Moves Path aside to a free sibling name with Suffix.
fs::path SiblingName(const fs::path& Path, const char* Suffix) {
  fs::path p = Path;
  p += Suffix;
  std::error_code ec;
  for (int i = 1; fs::exists(p, ec); ++i) {
    p = Path;
    p += std::string(Suffix) + std::to_string(i);
  }
  return p;
}

fs::path WithoutTrailingSlash(const fs::path& Dir) {
  std::string s = Dir.string();
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return fs::path(s);
}

// The DER of the certificate (or with Crl the CRL) in File; empty when it cannot be read.
std::string EncodedOf(const fs::path& File, bool Crl) {
  const String name = Utf8ToString(File.string());
  std::string der;
  if (Crl) {
    PCCRL_CONTEXT crl = nullptr;
    if (TCryptoAPI20_DLL::CreateCRLContextByFile(name, crl) != 0 || !crl) return der;
    der.assign(reinterpret_cast<const char*>(crl->pbCrlEncoded), crl->cbCrlEncoded);
    FCertFreeCRLContext(crl);
    return der;
  }
  PCCERT_CONTEXT cert = nullptr;
  if (TCryptoAPI20_DLL::LoadCertFile(name, cert) != 0 || !cert) return der;
  der.assign(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  FCertFreeCertificateContext(cert);
  return der;
}

// The certificates (or CRLs) the dump wrote into Dir.
std::set<std::string> DumpedEncodings(const fs::path& Dir, bool Crl) {
  std::set<std::string> dumped;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(Dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    std::string der = EncodedOf(e.path(), Crl);
    if (!der.empty()) dumped.insert(std::move(der));
  }
  return dumped;
}

// Copies from the old folder From into its rebuilt copy To what the dump does not stand
// for: everything but the files whose certificate (or CRL) the dump wrote again, Dumped.
// The loader reads the files whose names end in Tail (any letter case, not starting with
// '.') in the folder itself, and with Recursive in its sub-folders too (not those starting
// with '.'); Loaded says whether it reads this folder. So other files, sub-folders, files
// the loader could not read and certificates the stores did not take (a certificate that
// is no CA in the CA folder) stay. A name the dump took already keeps the dump's file; the
// old one is kept under that name + ".kept".
bool KeepWhatTheDumpLeaves(const fs::path& From, const fs::path& To, const char* Tail, bool Recursive, bool Loaded,
                           const std::set<std::string>& Dumped) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(From, ec)) {
    const std::string name = e.path().filename().string();
    const bool hidden = !name.empty() && name[0] == '.';
    const fs::path to = To / e.path().filename();
    if (e.is_directory(ec) && !e.is_symlink(ec)) {
      fs::create_directories(to, ec);
      if (ec) return false;
      fs::permissions(to, fs::perms::owner_all, ec);
      if (!KeepWhatTheDumpLeaves(e.path(), to, Tail, Recursive, Loaded && Recursive && !hidden, Dumped)) return false;
      continue;
    }
    if (!e.is_regular_file(ec)) continue;
    std::string tail = name.size() >= 3 ? name.substr(name.size() - 3) : std::string();
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    if (Loaded && !hidden && tail == Tail && Dumped.count(EncodedOf(e.path(), Recursive)) != 0) continue;
    fs::copy_file(e.path(), fs::exists(to, ec) ? SiblingName(to, ".kept") : to, ec);
    if (ec) return false;
  }
  return !ec;
}

bool FaultAt(int Step) {
  const TRemoteGenFaultHook hook = gFaultHook.load();
  return hook && hook(Step);
}

}  // namespace

void SetRemoteGenFaultHook(TRemoteGenFaultHook Hook) { gFaultHook.store(Hook); }

bool IsPlainUIDFileName(const String& UID) {
  if (UID.empty() || UID == u"." || UID == u"..") return false;
  // A lone surrogate has no UTF-8 form of its own: two such UIDs would reach one file.
  return std::none_of(UID.begin(), UID.end(), [](char16_t c) { return c == u'/' || c == u'\\' || c < 0x20 || c == 0x7F; }) &&
         platform::Utf16ToUtf8Strict(UID).has_value();
}

// ---- the engine ----------------------------------------------------------------------

bool TCryptoAPI20Engine::IsKeyGenAttrEmpty(const AnsiString& OID, const TKeyGenParameters& P) {
  if (OID == "2.5.4.3") return P.CN.empty();
  if (OID == "2.5.4.6") return P.C.empty();
  if (OID == "2.5.4.7") return P.L.empty();
  if (OID == "2.5.4.8") return P.S.empty();
  if (OID == "2.5.4.10") return P.O.empty();
  if (OID == "2.5.4.11") return P.OU.empty();
  if (OID == "1.2.840.113549.1.9.1") return P.E.empty();
  return false;
}

namespace {

int32_t ReadCurrentUID(TCryptoAPI20Engine& E, String& UID) {
  std::vector<char16_t> buf(static_cast<size_t>(E.GetMaxUIDLength()) + 2, 0);
  const int32_t r = E.GetCurrentUID(buf.data());
  UID = r == 0 ? String(buf.data()) : String();
  return r;
}

}  // namespace

int32_t TCryptoAPI20Engine::InternalRemoteGenerateStart(char* Transfer, AnsiString& TokenID, int32_t& TokenErrorCode,
                                                        const char16_t* NewUID, bool MakeNewSubject, bool bRawRequest,
                                                        bool bForceStandard) {
  if (platform::Trim(GetParamValue(21)).empty()) return kErrNoUIDLocation;
  TKeyGenParameters P;
  int32_t r = ReadKeyGenParameters(P, false);
  if (r != 0) return r;
  try {
    // The shared wrapper, as for local key generation: its thread flag applies.
    TCryptoAPI20_DLL* wr = nullptr;
    r = GetCryptoAPI(true, wr, false);
    if (r != 0) return r;
    if (!wr) return kErrNotLoaded;
    TPubKeyIdentifiers ident;
    InitPubKeyIdent(ident, false, 0);
    AnsiString request;
    String report;
    {
      TKeyOperation lock(*wr);
      SendCryptDebugText(u"GenNewKey Start");
      if (ident.aContainerNameLocation == u"SYS_REF") ident.aContainerNameLocation = GetLocationOID(u"CN");
      if (MakeNewSubject && IsKeyGenAttrEmpty(StringToUtf8(ident.aContainerNameLocation), P)) {
        ident.aContainerNameLocation = u"2.5.4.3";
        SendCryptDebugText(
            u"InternalRemoteGenerateStart - new ContainerName not set in params. COMMON_NAME is used for new "
            u"ContainerName");
      }
      r = wr->GenerateNewKeysForCurrentUser(NewUID ? String(NewUID) : String(), P, ident, wr->LastReq, wr->LastLoad,
                                            MakeNewSubject, request, report);
      if (r != 0) return r;
      TokenID = P.TokenID;
      TokenErrorCode = P.TokenErrorCode;
    }
    SendCryptDebugText(u"InternalRemoteGenerateStart - RequestStr is " + Utf8ToString(request));
    if (bRawRequest) {
      // The caller holds GetMaxPublicKeyTransferSize bytes; a longer text is not written.
      if (request.size() + 1 > static_cast<size_t>(GetMaxPublicKeyTransferSize())) return kErrBufferTooSmall;
      std::memcpy(Transfer, request.c_str(), request.size() + 1);
    } else {
      String uid;
      r = ReadCurrentUID(*this, uid);
      if (r != 0) return r;
      int32_t size = 0;
      r = PreparePublicKeyTransferByBuffer(uid.c_str(), Transfer, size, u"new.req",
                                           static_cast<int32_t>(request.size()), request, true, bForceStandard);
      if (r != 0) return r;
      SendCryptDebugText(u"InternalRemoteGenerateStart - PublicKeyTransfer is " + Utf8ToString(Transfer));
    }
    if (!platform::Trim(GetParamValue(2)).empty()) {
      String uid;
      r = ReadCurrentUID(*this, uid);
      if (r != 0) return r;
      // The UID names a file: one plain name only.
      if (!IsPlainUIDFileName(uid)) return kErrReportWrite;
      const String file = AddPathDelimiter(ident.aAbonentCertPath) + u"RG" + uid + u".txt";
      // UTF-16 little-endian, two bytes a character, no byte-order mark, no terminator.
      std::string bytes;
      bytes.reserve(report.size() * 2);
      for (char16_t c : report) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
      }
      if (!WriteFileAtomically(PathOf(file), bytes.data(), bytes.size())) return kErrReportWrite;
    }
    return 0;
  } catch (...) {
    RecordException("InternalRemoteGenerateStart");
    return kErrFailed;
  }
}

int32_t TCryptoAPI20Engine::RemoteGenerateStart(char* aPublicKeyTransfer) {
  return Guard("RemoteGenerateStart", [&]() -> int32_t {
    String uid;
    ReadCurrentUID(*this, uid);
    AnsiString token;
    return InternalRemoteGenerateStart(aPublicKeyTransfer, token, FLastTokenError, uid.c_str(), false, false, false);
  });
}

int32_t TCryptoAPI20Engine::RemoteGenerateStartEx(const char16_t* aNewUID, char* aPublicKeyTransfer, int32_t& aStep) {
  return Guard("RemoteGenerateStartEx", [&]() -> int32_t {
    String trace = u"RGStartEX: \n\r1: " + GetParamValue(0);
    for (int32_t i = 1; i <= 25; ++i) trace += u"\n\r" + Utf8ToString(std::to_string(i + 1)) + u": " + GetParamValue(i);
    SendCryptDebugText(trace);
    const int32_t step = aStep;
    aStep = 1;
    const String uidLocation = UpperCaseText(GetParamValue(21));
    const String containerLocation = UpperCaseText(GetLocationOID(GetParamValue(22)));
    String newUID;
    if (uidLocation != u"SN" && uidLocation != u"ZEL_SN" && containerLocation != u"CCERT") {
      String current;
      const int32_t r = ReadCurrentUID(*this, current);
      if (r != 0) return r;
      if (current.empty()) return kErrUIDNotInCert;
      if (aNewUID && *aNewUID) {
        newUID = aNewUID;
      } else {
        const std::time_t now = KeyGenNow();
        std::tm tm{};
        localtime_r(&now, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%d-%m-%Y %H-%M-%S", &tm);
        newUID = StripTimestampSuffix(current) + u" (" + Utf8ToString(stamp) + u")";
      }
    } else {
      TCryptoAPI20_DLL* wr = nullptr;
      int32_t r = GetCryptoAPI(false, wr, false);
      if (r != 0) return r;
      if (!wr) return kErrNotLoaded;
      TPubKeyIdentifiers ident;
      InitPubKeyIdent(ident, false, 0);
      String cn;
      r = wr->GetCurrentCertCN(ident, cn);
      if (r != 0) return r;
      if (cn.empty()) return kErrUIDNotInCert;
      newUID = MakeTranslitFileName(cn);
    }
    AnsiString token;
    return InternalRemoteGenerateStart(aPublicKeyTransfer, token, FLastTokenError, newUID.c_str(),
                                       step == 10 || step == 30, step >= 20 && step < 30, step >= 30);
  });
}

int32_t TCryptoAPI20Engine::RemoteGenerateFinish(const char* aPublicKeyTransfer) {
  return RemoteGenerateFinishInternal(aPublicKeyTransfer, false);
}

int32_t TCryptoAPI20Engine::RemoteGenerateFinishEx(const char* aPublicKeyTransfer, int32_t& aStep) {
  const int32_t r = RemoteGenerateFinishInternal(aPublicKeyTransfer, aStep == 20);
  aStep = 1;
  return r;
}

int32_t TCryptoAPI20Engine::RemoteGenerateFinishInternal(const char* Data, bool bRawCertificate) {
  return Guard("RemoteGenerateFinish", [&]() -> int32_t {
    TPubKeyIdentifiers ident;
    InitPubKeyIdent(ident, false, 0);
    ident.aVerifyCert = ident.aVerifyCertOnSign;
    if (platform::Trim(GetParamValue(21)).empty()) return kErrNoUIDLocation;
    if (!Data) return kErrNullOrBadLength;
    TCryptoAPI20_DLL* wr = nullptr;
    int32_t r = GetCryptoAPI(ident.aVerifyCert, wr, false);
    if (r != 0) return r;
    if (!wr) return kErrNotLoaded;

    AnsiString cert;
    String newUID;
    if (bRawCertificate) {
      // Text (PEM or base64) up to its terminator.
      cert.assign(Data, std::strlen(Data));
      r = TCryptoAPI20_DLL::GetUIDFromCertBuffer(cert.data(), static_cast<int32_t>(cert.size()), ident.aUIDLocation,
                                                 newUID);
      if (r != 0) return r;
    } else {
      std::vector<char16_t> uid(static_cast<size_t>(GetMaxUIDLength()) + 2, 0);
      r = GetUIDByPublicKeyTransfer(Data, uid.data());
      if (r != 0) return r;
      newUID = uid.data();
      TCrProPublicKeyBlock block;
      r = GetPublicKeyBlockByTransfer(Data, block);
      if (r != 0) return r;
      const int32_t n = BlockBodyLength(block);
      cert.assign(reinterpret_cast<const char*>(block.Bytes.data() + kCrProBodyOffset), static_cast<size_t>(n));
    }
    String currentUID;
    r = ReadCurrentUID(*this, currentUID);
    if (r != 0) return r;
    if (platform::Trim(GetParamValue(21)).empty()) return kErrNoUIDLocation;

    r = FinishUnderLock(wr, ident, cert);
    if (r == 0) {
      // The other wrappers of the pool still hold the old certificate and key: they load
      // them anew on their next use.
      for (TCryptoAPI20_DLL* other : PooledWrappers()) {
        if (other == wr) continue;
        TKeyOperation otherLock(*other);
        other->ClearGlobalObjects();
      }
    }
    return r;
  });
}

int32_t TCryptoAPI20Engine::FinishUnderLock(TCryptoAPI20_DLL* Wrapper, const TPubKeyIdentifiers& ident,
                                            const AnsiString& cert) {
  TCryptoAPI20_DLL* wr = Wrapper;
  int32_t r = 0;
  {
    TKeyOperation lock(*wr);
    r = wr->CheckNewKeyReady(cert.data(), static_cast<int32_t>(cert.size()), ident, false);
    if (r != 0) return r;
    if (UpperCaseText(GetParamValue(4)) == u"MY") {
      r = wr->IncludeCertificateBuffer(cert.data(), static_cast<int32_t>(cert.size()), ident);
      if (r != 0) return r;
    }

    // The refill commits as a whole: new folders beside the old ones, then swaps.
    std::vector<TFolderSwap> swaps;
    fs::path userFile, userNew, oldTarget, oldTargetAside;
    bool userExisted = false, oldKept = false, targetAside = false, userSwapped = false;
    auto rollback = [&]() {
      std::error_code ec;
      if (userSwapped) fs::remove(userFile, ec);
      if (oldKept) fs::rename(oldTarget, userFile, ec);
      if (targetAside) fs::rename(oldTargetAside, oldTarget, ec);
      if (!userNew.empty()) fs::remove(userNew, ec);
      for (auto it = swaps.rbegin(); it != swaps.rend(); ++it) {
        if (it->Swapped) {
          fs::remove_all(it->Dir, ec);
          if (it->HadDir) fs::rename(it->Old, it->Dir, ec);
        }
        fs::remove_all(it->New, ec);
      }
    };
    try {
      // Nothing is written unless every name is sound.
      const String userCert = ident.aCurrentUserCertificate;
      String oldUID;
      if (!userCert.empty()) {
        userFile = PathOf(userCert);
        std::error_code ec;
        userExisted = fs::exists(userFile, ec);
        if (userExisted && TCryptoAPI20_DLL::GetUIDFromCertFile(userCert, ident.aUIDLocation, oldUID) == 0 &&
            !oldUID.empty()) {
          if (!IsPlainUIDFileName(oldUID)) return kErrFileOperation;
          oldTarget = userFile.parent_path() / PathOf(oldUID + u".cer");
          if (oldTarget == userFile) oldTarget = userFile.parent_path() / PathOf(oldUID + u".old");
        }
      }
      auto prepare = [&](const String& Dir, int Kind) -> bool {
        TFolderSwap s;
        s.Dir = WithoutTrailingSlash(PathOf(Dir));
        std::error_code ec;
        s.HadDir = fs::is_directory(s.Dir, ec);
        s.New = SiblingName(s.Dir, ".rg-new");
        s.Old = SiblingName(s.Dir, ".rg-old");
        swaps.push_back(s);
        TFolderSwap& t = swaps.back();
        if (!fs::create_directories(t.New, ec) || ec) return false;
        fs::permissions(t.New, fs::perms::owner_all, ec);
        const String newDir = AddPathDelimiter(Utf8ToString(t.New.string()));
        TPubKeyIdentifiers into = ident;
        if (Kind == 0) {
          into.aCACertificate = newDir;
          wr->SaveCACertificatesToDisk(into);
        } else if (Kind == 1) {
          into.aAbonentCertPath = newDir;
          wr->SaveAbonentsCertificatesToDisk(into);
        } else {
          wr->SaveCRLsToDisk(newDir);
        }
        // What the dump does not stand for stays: other files (".old" copies, reports),
        // sub-folders the loader does not read, files there it does not read.
        if (t.HadDir && !KeepWhatTheDumpLeaves(t.Dir, t.New, Kind == 2 ? "crl" : "cer", Kind == 2, true,
                                               DumpedEncodings(t.New, Kind == 2)))
          return false;
        return true;
      };
      const String ca = GetParamValue(3), ab = GetParamValue(4);
      if (!platform::Trim(ca).empty() && UpperCaseText(platform::Trim(ca)) != u"ROOT" && !prepare(ident.aCACertificate, 0)) {
        rollback();
        return kErrFileOperation;
      }
      if (!platform::Trim(ab).empty() && UpperCaseText(platform::Trim(ab)) != u"MY" && !prepare(ident.aAbonentCertPath, 1)) {
        rollback();
        return kErrFileOperation;
      }
      if (!platform::Trim(ident.aCRLPath).empty() && !prepare(ident.aCRLPath, 2)) {
        rollback();
        return kErrFileOperation;
      }
      if (!userFile.empty()) {
        std::error_code ec;
        fs::create_directories(userFile.parent_path(), ec);
        if (ec) {
          rollback();
          return kErrFileOperation;
        }
        userNew = SiblingName(userFile, ".rg-new");
        std::ofstream out(userNew, std::ios::binary | std::ios::trunc);
        fs::permissions(userNew, kOwnFile, ec);
        out.write(cert.data(), static_cast<std::streamsize>(cert.size()));
        out.close();
        if (!out) {
          rollback();
          return kErrFileOperation;
        }
      }
      // The swaps.
      int step = 0;
      for (TFolderSwap& s : swaps) {
        std::error_code ec;
        if (FaultAt(++step)) {
          rollback();
          return kErrFileOperation;
        }
        if (s.HadDir) {
          fs::rename(s.Dir, s.Old, ec);
          if (ec) {
            rollback();
            return kErrFileOperation;
          }
        }
        fs::rename(s.New, s.Dir, ec);
        s.Swapped = true;
        if (ec) {
          rollback();
          return kErrFileOperation;
        }
      }
      if (!userFile.empty()) {
        std::error_code ec;
        if (FaultAt(++step)) {
          rollback();
          return kErrFileOperation;
        }
        if (!oldTarget.empty()) {
          if (fs::exists(oldTarget, ec)) {
            oldTargetAside = SiblingName(oldTarget, ".rg-old");
            fs::rename(oldTarget, oldTargetAside, ec);
            if (ec) {
              rollback();
              return kErrFileOperation;
            }
            targetAside = true;
          }
          fs::rename(userFile, oldTarget, ec);
          if (ec) {
            rollback();
            return kErrFileOperation;
          }
          oldKept = true;
        }
        fs::rename(userNew, userFile, ec);
        if (ec) {
          rollback();
          return kErrFileOperation;
        }
        userSwapped = true;
      }
      // Every swap succeeded: the old contents go.
      std::error_code ec;
      for (TFolderSwap& s : swaps)
        if (s.HadDir) fs::remove_all(s.Old, ec);
      if (targetAside) fs::remove(oldTargetAside, ec);
    } catch (...) {
      rollback();
      RecordException("RemoteGenerateFinish");
      return kErrFileOperation;
    }

    if (!ident.aCurrentUserCertificate.empty()) {
      wr->ClearGlobalObjects();
      r = wr->RemoteGenerateCreateLocalStore(ident);
      wr->ClearGlobalObjects();
      return r;
    }
    wr->ClearSecretKeyAndCurrentCert();
    r = wr->LoadSelfCertificate(ident, cert.data(), static_cast<int32_t>(cert.size()));
    if (r != 0) {
      wr->ClearGlobalObjects();
      return r;
    }
    return wr->RemoteGenerateCreateLocalStore(ident);
  }
}

int32_t TCryptoAPI20Engine::ExportRequestForNewKey(int32_t aFlags, void* aData, int32_t& aDataSize) {
  constexpr int32_t kSize = 6200;
  if (!aData) {
    aDataSize = kSize;
    return 0;
  }
  if (aDataSize < kSize) {
    aDataSize = kSize;
    return kErrBufferTooSmall;
  }
  return Guard("ExportRequestForNewKey", [&]() -> int32_t {
    AnsiString request, token;
    int32_t r = 0;
    if (platform::Trim(GetParamValue(0)) == u"Tumar CSP") {
      r = GenerateNewKeyInternal(request, token);
      if (r != 0) return r;
    } else {
      // The raw request may be longer than the answer's 6200 bytes (many alternative names
      // of the current certificate): it is taken whole and measured below.
      std::vector<char> buffer(static_cast<size_t>(std::max(kSize, GetMaxPublicKeyTransferSize())), 0);
      r = InternalRemoteGenerateStart(buffer.data(), token, FLastTokenError, u"", false, true, false);
      if (r != 0) return r;
      request.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
      r = MakePKSC7FromPKCS10(request);
      if (r != 0) return r;
    }
    if (aFlags & 2) {
      if (FLastTokenError != 0) return kErrTokenSerialRead;
      request = JoinBase64Parts(token, request.data(), static_cast<int64_t>(request.size()));
    }
    aDataSize = static_cast<int32_t>(request.size());
    if (request.size() + 1 > static_cast<size_t>(kSize)) return kErrBufferTooSmall;
    std::memcpy(aData, request.c_str(), request.size() + 1);
    return 0;
  });
}

int32_t TCryptoAPI20Engine::ExportSelfOpenKeyPresenFlag(int32_t, void* aData, int32_t& aDataSize) {
  if (!aData) {
    aDataSize = 4;
    return 0;
  }
  if (aDataSize < 4) {
    aDataSize = 4;
    return kErrBufferTooSmall;
  }
  return Guard("ExportSelfOpenKeyPresenFlag", [&]() -> int32_t {
    TCryptoAPI20_DLL* wr = nullptr;
    const int32_t r = GetCryptoAPI(false, wr, false);
    if (r != 0) return r;
    if (!wr) return kErrNotLoaded;
    TPubKeyIdentifiers ident;
    InitPubKeyIdent(ident, false, 0);
    const int32_t flag = wr->CheckSelfCertificateLoaded(ident) ? 1 : 0;
    std::memcpy(aData, &flag, 4);
    return 0;
  });
}

}  // namespace korvel::signcore
