/*
 * Keeps the engine's root folder and a shared list of library folders, and loads libraries with
 * dlopen by searching those folders. ExtLibsStart creates the list. SetZivadRoot sets the root
 * once, fills the list with four folders under it and also puts them in front of PATH. ExtLibsStop
 * drops both. ResolveLibraryPath and LoadExtLibrary read the list, and LoadExtLibrary adds a
 * lower-case retry, folders beside this code's parent folder and a PATH search before it calls the
 * loader.
 */
#include "engine/runtime/ExtLibs.h"

#include <dlfcn.h>

#include <cerrno>
#include <cfenv>
#include <memory>

#include "engine/runtime/QnSysTools.h"
#include "engine/runtime/QnThreads.h"
#include "platform/LibNames.h"

namespace korvel::signcore {

using namespace systools;

namespace {

constexpr char16_t kDelimiter = u'/';
constexpr std::u16string_view kRootMacro = u"%ZivadRoot%";

// Written once before the engine works and only read afterwards.
String gZivadRoot;
// Null before ExtLibsStart and after ExtLibsStop; ResolveLibraryPath then skips the list and tries
// only this code's own folder.
std::unique_ptr<TQnThreadSafeStringList> gSearchList;

String WithDelimiter(const String& path) {
  return !path.empty() && path.back() == kDelimiter ? path : path + kDelimiter;
}

bool HasFolderPart(const String& name) { return name.find(kDelimiter) != String::npos; }

String NameOfFolder(const String& folderWithDelimiter) {
  // Trailing delimiters are dropped first, so that ExtractFileName works on the last folder's name
  // rather than on an empty tail.
  String folder = folderWithDelimiter;
  while (!folder.empty() && folder.back() == kDelimiter) folder.pop_back();
  return ExtractFileName(folder);
}

String StripExtension(const String& name) {
  const size_t dot = name.find_last_of(u'.');
  return dot == String::npos ? name : name.substr(0, dot);
}

String ProcessBitness() { return sizeof(void*) == 8 ? u"x64" : u"x32"; }

}  // namespace

void ExtLibsStart() {
  if (!gSearchList) gSearchList = std::make_unique<TQnThreadSafeStringList>();
}

void ExtLibsStop() {
  gSearchList.reset();
  gZivadRoot.clear();
}

TQnThreadSafeStringList* LibrarySearchList() { return gSearchList.get(); }

String GetZivadRoot() { return gZivadRoot; }

String OwnModuleFolder() {
  return ExtractFilePath(GetModuleFileNameByAddress(reinterpret_cast<const void*>(&OwnModuleFolder)));
}

void SetZivadRoot(const String& Path) {
  if (!gZivadRoot.empty()) {
    // Both sides get one trailing delimiter before the compare, so "/opt/z" and "/opt/z/" count as
    // the same root; letter case counts.
    if (WithDelimiter(gZivadRoot) == WithDelimiter(Path)) return;
    throw Exception(StringToUtf8(Format(u"Could not set ZivadRoot to '%s'. Already set to '%s'.", {Path, gZivadRoot})));
  }
  gZivadRoot = WithDelimiter(Path);
  // The first entry joins the root and the name of the folder holding this code, e.g. root
  // "/opt/z/" and code in ".../bin/" give "/opt/z/bin/".
  const std::vector<String> entries{gZivadRoot + NameOfFolder(OwnModuleFolder()) + kDelimiter,
                                    gZivadRoot + u"exe" + kDelimiter, gZivadRoot + u"system" + kDelimiter,
                                    gZivadRoot + u"user" + kDelimiter};
  // Creates the list when SetZivadRoot runs before ExtLibsStart, and the Clear drops any entries
  // an earlier list held.
  ExtLibsStart();
  gSearchList->Clear();
  for (const String& entry : entries) gSearchList->Add(entry);
  PrependToPath(entries);
}

String ExpandZivadRoot(const String& Text) {
  if (Text.size() < kRootMacro.size() ||
      LowerAscii(Text.substr(0, kRootMacro.size())) != LowerAscii(String(kRootMacro)))
    return Text;
  String rest = Text.substr(kRootMacro.size());
  // Only one delimiter after the macro is dropped, e.g. "%zivadroot%/lib/a.so" with root "/opt/z/"
  // gives "/opt/z/lib/a.so".
  if (!rest.empty() && rest.front() == kDelimiter) rest.erase(0, 1);
  return WithDelimiter(gZivadRoot) + rest;
}

String ResolveLibraryPath(const String& FileName) {
  if (HasFolderPart(FileName)) return FileName;
  const String own = OwnModuleFolder() + FileName;
  if (FileExists(own)) return own;
  if (TQnThreadSafeStringList* list = gSearchList.get()) {
    for (int32_t i = 0; i < list->GetCount(); ++i) {
      const String candidate = list->Get(i) + FileName;
      if (FileExists(candidate)) return candidate;
    }
  }
  return FileName;
}

void* LoadExtLibrary(const String& FileName, String& ErrorText) {
  ErrorText.clear();
  const String name = Utf8ToString(platform::MapLibraryName(StringToUtf8(FileName)));
  String path = ResolveLibraryPath(name);
  // The second look is for the file name in lower case; folders keep their case here.
  if (!FileExists(path)) path = ResolveLibraryPath(ExtractFilePath(name) + LowerAscii(ExtractFileName(name)));
  const String ownFolder = OwnModuleFolder();
  if (!FileExists(path) && !HasFolderPart(name) && !ownFolder.empty()) {
    // The trailing delimiter is cut so that ExtractFilePath steps one level up, e.g. "/opt/z/bin/"
    // gives "/opt/z/".
    const String parent = ExtractFilePath(ownFolder.substr(0, ownFolder.size() - 1));
    const String base = StripExtension(name);
    const String lowerBase = LowerAscii(base);
    // For "Foo.so" the two candidates are parent + "Foo/Foo.so" and parent + "foo/libfoo.so"; the
    // first that exists wins.
    for (const String& candidate : {parent + base + kDelimiter + name,
                                    parent + lowerBase + kDelimiter + u"lib" + lowerBase + u".so"}) {
      if (FileExists(candidate)) {
        path = candidate;
        break;
      }
    }
  }
  if (!FileExists(path)) {
    if (HasFolderPart(name)) {
      ErrorText = u"Not found library \"" + name + u"\".";
    } else {
      // Only bare names reach the PATH search; a found path that does not exist is reported but is
      // still handed to dlopen.
      path = SearchFileOnPath(name);
      if (path.empty())
        path = name;  // the loader's own search
      else if (!FileExists(path))
        ErrorText = u"Not found library \"" + path + u"\".";
    }
  }
  bool is64 = false;
  // A library whose ELF bitness differs from the process's gets a note in ErrorText, but the load
  // is still tried and its error appended.
  if (FileExists(path) && GetELFImageBitness(path, is64) && is64 != (sizeof(void*) == 8))
    ErrorText = u"Library \"" + path + u"\" must be " + ProcessBitness() + u".";

  // A library's start-up code may change the floating-point modes; the caller's stay.
  std::fenv_t env;
  std::fegetenv(&env);
  errno = 0;
  void* handle = ::dlopen(StringToUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  // errno is taken right after dlopen, before fesetenv or dlerror can overwrite it.
  const int code = errno;
  const char* message = handle ? nullptr : ::dlerror();
  std::fesetenv(&env);
  if (handle) return handle;
  ErrorText += u" Error on load \"" + path + u"\": " + Utf8ToString(std::to_string(code)) + u": " +
               Utf8ToString(message ? message : "");
  return nullptr;
}

}  // namespace korvel::signcore
