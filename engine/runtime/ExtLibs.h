#pragma once
// The process-wide root folder of the engine, the "%ZivadRoot%" prefix of configured
// paths, and the search and loading of the run-time libraries the engine uses.
#include "engine/runtime/EngineCore.h"

namespace korvel::signcore {

class TQnThreadSafeStringList;

// Unit start and stop: the library search list lives between them; stop also clears
// the root path. Start twice is harmless.
void ExtLibsStart();
void ExtLibsStop();

// The root path ("" until set); once set it ends with "/".
String GetZivadRoot();
// Sets the root path once. The same root again (trailing "/" ignored, letter case
// counts) changes nothing; a different one raises "Could not set ZivadRoot to '%s'.
// Already set to '%s'." and changes nothing. Fills the search list with root + the name
// of the folder that holds this code, "exe", "system" and "user" (each ending in "/")
// and puts them in front of PATH.
void SetZivadRoot(const String& Path);
// Text with a leading "%ZivadRoot%" (any letter case, and one "/" after it) replaced by
// the root path; anything else is left alone.
String ExpandZivadRoot(const String& Text);

// The library search list (nullptr outside start and stop).
TQnThreadSafeStringList* LibrarySearchList();
// Full name of the folder that holds this code, with its trailing "/".
String OwnModuleFolder();

// Where LoadExtLibrary looks first: a name with a folder part unchanged; a bare name in
// the folder of this code, then in the search list's folders; else the bare name.
String ResolveLibraryPath(const String& FileName);
// Loads a library by the name the engine knows it under (mapped through the platform's
// library-name table first). Answers the loader's handle, or nullptr with ErrorText
// telling why. The handle belongs to the caller (dlclose).
void* LoadExtLibrary(const String& FileName, String& ErrorText);

}  // namespace korvel::signcore
