/* A plain C client of libsigncore.so: loads it, makes an engine, asks a few questions,
   frees everything. Exits 0 when every answer is the expected one. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

typedef uint16_t wchar16;
typedef uintptr_t (*GetCryptObjFn)(const wchar16*);
typedef void (*DoneEngineFn)(uintptr_t);
typedef int32_t (*GetMaxFn)(uintptr_t);
typedef void (*ErrorStringFn)(uintptr_t, int32_t, wchar16*);
typedef void (*FinitFn)(void);

/* Takes the library path as its first argument; exits 2 without it, and 1 on a load, lookup or
   engine failure or on any unexpected answer. */
int main(int argc, char** argv) {
  /* A NUL-terminated UTF-16 engine name spelled out unit by unit, so its element type matches
     wchar16. */
  static const wchar16 name[] = {'M', 's', ' ', 'C', 'r', 'y', 'p', 't', 'o', ' ', 'A', 'P', 'I', ' ', '2', '.', '0', 0};
  wchar16 text[256];
  void* lib;
  uintptr_t engine;
  int failures = 0;
  if (argc < 2) return 2;
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  GetCryptObjFn getObj = (GetCryptObjFn)dlsym(lib, "GetCryptObj");
  DoneEngineFn done = (DoneEngineFn)dlsym(lib, "DoneEngine");
  GetMaxFn maxUid = (GetMaxFn)dlsym(lib, "GetMaxUIDLength");
  GetMaxFn maxSign = (GetMaxFn)dlsym(lib, "GetMaxSignatureLength");
  ErrorStringFn errorString = (ErrorStringFn)dlsym(lib, "GetCryptoErrorString");
  FinitFn finit = (FinitFn)dlsym(lib, "Qn_FinitLibrary");
  if (!getObj || !done || !maxUid || !maxSign || !errorString || !finit) {
    fprintf(stderr, "missing export\n");
    return 1;
  }
  /* A zero handle means no engine was made. */
  engine = getObj(name);
  if (!engine) return 1;
  if (maxUid(engine) != 255) ++failures;
  if (maxSign(engine) != 8192) ++failures;
  /* No buffer size is passed, so the 256 units of text are the room given for the message of error
     code 1. */
  errorString(engine, 1, text);
  /* "Библиотека не загружена": starts with U+0411 */
  if (text[0] != 0x0411) ++failures;
  /* The engine is released before Qn_FinitLibrary and dlclose, so no engine outlives the library's
     teardown. */
  done(engine);
  finit();
  dlclose(lib);
  if (failures) fprintf(stderr, "%d unexpected answers\n", failures);
  return failures ? 1 : 0;
}
