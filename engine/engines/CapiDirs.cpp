// The engine's certificate folders: the layout a new installation gets (the user's
// certificate in place, CA certificates numbered in the CA folder) and unique file names.
#include <sys/stat.h>

#include <string>

#include "engine/runtime/BufferUtils.h"
#include "engine/binding/CapiErrors.h"
#include "engine/binding/CapiPem.h"
#include "engine/wrapper/CapiReports.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/ExtLibs.h"
#include "engine/runtime/QnFiles.h"
#include "engine/runtime/QnStrings.h"
#include "engine/runtime/QnSysTools.h"
#include "engine/runtime/StrPair.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/engines/ce_capi2.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

namespace {

// True only when stat succeeds on the UTF-8 form of the path and reports a directory; a missing
// path or any stat error gives false.
bool IsFolder(const String& Path) {
  struct stat st{};
  return ::stat(StringToUtf8(Path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- the engine's folder layout

int32_t TCryptoAPI20Engine::CreateDirStructure(const char16_t* selfcert, const char16_t* CaCertificates) {
  // Each failing step ends the whole call with kErrFileOperation, and files copied before the
  // failure stay where they are. ROOT for the CA parameter and MY for parameter 4 are keywords,
  // not folders, so no folder is made or checked for them.
  return Guard("CreateDirStructure", [&]() -> int32_t {
    const String userCert = ExpandZivadRoot(GetParamValue(2));
    const String caParam = GetParamValue(3), abParam = GetParamValue(4);
    const bool caIsRoot = IsFolderKeyword(caParam, u"ROOT"), abIsMY = IsFolderKeyword(abParam, u"MY");
    const String caDir = AddPathDelimiter(ExpandZivadRoot(caParam));
    const String abDir = AddPathDelimiter(ExpandZivadRoot(abParam));
    TStringList caFiles;
    if (CaCertificates && *CaCertificates) DecodeUIDsList(CaCertificates, &caFiles);

    const String self = selfcert ? ExpandRootMacro(selfcert) : String();
    // A missing own certificate fails before anything is created; when the target from parameter 2
    // is empty or is already the same path, no copy is made.
    if (self.empty() || !systools::FileExists(self)) return kErrFileOperation;
    if (!userCert.empty() && userCert != self) {
      const String folder = systools::ExtractFilePath(userCert);
      if (!folder.empty()) ForceFolders(folder);
      if (!CopyFileByStream(self, userCert)) return kErrFileOperation;
    }
    if (!caIsRoot && !caDir.empty()) ForceFolders(caDir);
    if (!abIsMY && !abDir.empty()) ForceFolders(abDir);
    if (!abIsMY && (abDir.empty() || !IsFolder(abDir))) return kErrFileOperation;
    // With ROOT the CA list is ignored and the call succeeds here.
    if (caIsRoot) return 0;
    if (caDir.empty() || !IsFolder(caDir)) return kErrFileOperation;
    for (int32_t i = 0; i < caFiles.Count(); ++i) {
      const String source = ExpandRootMacro(caFiles.Strings(i));
      // The index is asked for anew on each pass, so copies made earlier in this loop count; a
      // result of zero or below gives ca1.cer.
      const int n = GetNextFileIndex(caDir, u"ca*.cer");
      const String target = caDir + Format(u"ca%d.cer", {n > 0 ? n : 1});
      if (source.empty() || !CopyFileByStream(source, target)) return kErrFileOperation;
      SendCryptDebugText(u"CreateDirStructure - " + source + u" -> " + target);
    }
    return 0;
  });
}

int32_t TCryptoAPI20Engine::MakeUniqueFileName(const String& Folder, String& Name) {
  try {
    // Name changes only on success; an empty result or any exception leaves it as passed and
    // yields kErrFileOperation.
    const String free = FirstFreeFileName(Folder, Name);
    if (free.empty()) return kErrFileOperation;
    Name = free;
    return 0;
  } catch (...) {
    RecordException("MakeUniqueFileName");
    return kErrFileOperation;
  }
}

}  // namespace korvel::signcore
