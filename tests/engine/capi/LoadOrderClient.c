/* A host program that loads libsigncore.so, has it work (an engine, the root path, a
   pooled wrapper with its key-cache thread) and then ends in the order named by its second
   argument:
     exit           returns from main with the library loaded
     finit          Qn_FinitLibrary, then returns with the library loaded
     dlclose        dlclose, then returns
     finit-dlclose  Qn_FinitLibrary, dlclose, then returns
     reload         dlclose, loads and works again, then returns with it loaded
   Exits 0 when every answer was the expected one; the sanitizers of the build report any
   use of freed memory or leak at the end. */
#define _XOPEN_SOURCE 700
#include <dlfcn.h>
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef uint16_t wchar16;
typedef uintptr_t (*GetCryptObjFn)(const wchar16*);
typedef void (*EngineFn)(uintptr_t);
typedef void (*SetRootPathFn)(uintptr_t, const wchar16*);
typedef int32_t (*UpdateCashFn)(uintptr_t, const wchar16*);
typedef void (*FinitFn)(void);

static const wchar16 kEngineName[] = {'M', 's', ' ', 'C', 'r', 'y', 'p', 't', 'o', ' ', 'A', 'P', 'I', ' ', '2', '.', '0', 0};
static const wchar16 kUid[] = {'U', 'I', 'D', 0};

static void Widen(const char* text, wchar16* out, size_t size) {
  size_t i = 0;
  for (; text[i] && i + 1 < size; ++i) out[i] = (unsigned char)text[i];
  out[i] = 0;
}

/* Loads the library and has it work; answers the handle, NULL on a wrong answer. */
static void* LoadAndWork(const char* path, const char* root) {
  wchar16 wideRoot[512];
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return NULL;
  }
  GetCryptObjFn getObj = (GetCryptObjFn)dlsym(lib, "GetCryptObj");
  EngineFn done = (EngineFn)dlsym(lib, "DoneEngine");
  EngineFn clear = (EngineFn)dlsym(lib, "ClearCash");
  SetRootPathFn setRoot = (SetRootPathFn)dlsym(lib, "SetRootPath");
  UpdateCashFn update = (UpdateCashFn)dlsym(lib, "UpdateCertificateCash");
  if (!getObj || !done || !clear || !setRoot || !update) {
    fprintf(stderr, "missing export\n");
    return NULL;
  }
  uintptr_t engine = getObj(kEngineName);
  if (!engine) return NULL;
  Widen(root, wideRoot, sizeof wideRoot / sizeof wideRoot[0]);
  setRoot(engine, wideRoot);
  /* The pooled wrapper is made: the own certificate's default file cannot be read. */
  int32_t code = update(engine, kUid);
  clear(engine);
  done(engine);
  if (code != 15) {
    fprintf(stderr, "UpdateCertificateCash answered %d\n", code);
    return NULL;
  }
  return lib;
}

static int Remove(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* order = argv[2];
  char home[] = "/tmp/signcore-order-XXXXXX";
  if (!mkdtemp(home)) return 2;
  setenv("KORVEL_CAPI_HOME", home, 1);
  int failed = 0;
  void* lib = LoadAndWork(argv[1], home);
  if (!lib) failed = 1;
  if (lib && (!strcmp(order, "finit") || !strcmp(order, "finit-dlclose"))) ((FinitFn)dlsym(lib, "Qn_FinitLibrary"))();
  if (lib && (!strcmp(order, "dlclose") || !strcmp(order, "finit-dlclose") || !strcmp(order, "reload"))) {
    if (dlclose(lib) != 0) failed = 1;
    lib = NULL;
  }
  if (!failed && !strcmp(order, "reload") && !LoadAndWork(argv[1], home)) failed = 1;
  nftw(home, Remove, 16, FTW_DEPTH | FTW_PHYS);
  if (failed) fprintf(stderr, "order %s: a wrong answer\n", order);
  return failed;
}
