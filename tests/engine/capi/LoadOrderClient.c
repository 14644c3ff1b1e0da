/* A host program that loads libsigncore.so, has it work (an engine, the root path, a
   pooled wrapper with its key-cache thread, the key-generation parameters with the
   provider's OID groups) and then ends in the order named by its second argument:
     exit                returns from main with the library loaded
     finit               Qn_FinitLibrary, then returns with the library loaded
     dlclose             dlclose, then returns
     finit-dlclose       Qn_FinitLibrary, dlclose, then returns
     reload              dlclose, loads and works again, then returns with it loaded
     atexit-before-load  returns with the library loaded; an exit handler registered before
                         the library was loaded calls Qn_FinitLibrary and dlclose (as an
                         adapter's global object does, made before it loads the library)
     atexit-after-load   the same from an exit handler registered after the library was
                         loaded and before it worked
     atexit-after-work   the same from an exit handler registered after a first engine made
                         the pooled wrapper and before a second one read the parameters (as
                         a program that lets its crypto library go at exit does, registered
                         once its first engine works)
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
typedef int32_t (*ExportObjectFn)(uintptr_t, int32_t, const void*, int32_t, int32_t, void*, int32_t*);

static const wchar16 kEngineName[] = {'M', 's', ' ', 'C', 'r', 'y', 'p', 't', 'o', ' ', 'A', 'P', 'I', ' ', '2', '.', '0', 0};
static const wchar16 kUid[] = {'U', 'I', 'D', 0};

static void Widen(const char* text, wchar16* out, size_t size) {
  size_t i = 0;
  for (; text[i] && i + 1 < size; ++i) out[i] = (unsigned char)text[i];
  out[i] = 0;
}

static void* Load(const char* path) {
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) fprintf(stderr, "dlopen: %s\n", dlerror());
  return lib;
}

/* Has the loaded library work, with the key-generation parameters read when readParams;
   answers 0, 1 on a wrong answer. */
static int Work(void* lib, const char* root, int readParams) {
  wchar16 wideRoot[512];
  GetCryptObjFn getObj = (GetCryptObjFn)dlsym(lib, "GetCryptObj");
  EngineFn done = (EngineFn)dlsym(lib, "DoneEngine");
  EngineFn clear = (EngineFn)dlsym(lib, "ClearCash");
  SetRootPathFn setRoot = (SetRootPathFn)dlsym(lib, "SetRootPath");
  UpdateCashFn update = (UpdateCashFn)dlsym(lib, "UpdateCertificateCash");
  ExportObjectFn exportObject = (ExportObjectFn)dlsym(lib, "ExportObject");
  if (!getObj || !done || !clear || !setRoot || !update || !exportObject) {
    fprintf(stderr, "missing export\n");
    return 1;
  }
  uintptr_t engine = getObj(kEngineName);
  if (!engine) return 1;
  Widen(root, wideRoot, sizeof wideRoot / sizeof wideRoot[0]);
  setRoot(engine, wideRoot);
  /* The pooled wrapper is made: the own certificate's default file cannot be read. */
  int32_t code = update(engine, kUid);
  /* The size of a certificate selection that checks the subject reads the key-generation
     parameters, whose key usage names fill the OID group list from the provider. */
  int32_t size = 0;
  int32_t selected = readParams ? exportObject(engine, 45, NULL, 0, 4, NULL, &size) : 0;
  clear(engine);
  done(engine);
  if (code != 15 || selected != 0) {
    fprintf(stderr, "UpdateCertificateCash answered %d, ExportObject 45 %d\n", code, selected);
    return 1;
  }
  return 0;
}

/* Loads the library and has it work; answers the handle, NULL on a wrong answer. */
static void* LoadAndWork(const char* path, const char* root) {
  void* lib = Load(path);
  if (lib && Work(lib, root, 1) != 0) return NULL;
  return lib;
}

static int Remove(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

static char gHome[] = "/tmp/signcore-order-XXXXXX";
static void* gLib = NULL;

static void RemoveHome(void) { nftw(gHome, Remove, 16, FTW_DEPTH | FTW_PHYS); }

/* The exit handler of the atexit orders: the library cleans up and is let go while the
   exit handlers are running. */
static void FinitAndUnloadAtExit(void) {
  int failed = 0;
  if (gLib) {
    ((FinitFn)dlsym(gLib, "Qn_FinitLibrary"))();
    failed = dlclose(gLib) != 0;
    gLib = NULL;
  }
  RemoveHome();
  if (failed) {
    fprintf(stderr, "dlclose at exit failed\n");
    _exit(1);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* order = argv[2];
  const int before = !strcmp(order, "atexit-before-load"), after = !strcmp(order, "atexit-after-load"),
            between = !strcmp(order, "atexit-after-work");
  if (!mkdtemp(gHome)) return 2;
  setenv("KORVEL_CAPI_HOME", gHome, 1);
  int failed = 0;
  void* lib = NULL;
  if (before && atexit(FinitAndUnloadAtExit) != 0) return 2;
  if (after || between) {
    lib = Load(argv[1]);
    if (lib && between && Work(lib, gHome, 0) != 0) lib = NULL;
    if (lib && atexit(FinitAndUnloadAtExit) != 0) return 2;
    if (lib && Work(lib, gHome, 1) != 0) lib = NULL;
  } else {
    lib = LoadAndWork(argv[1], gHome);
  }
  if (!lib) failed = 1;
  if (lib && (!strcmp(order, "finit") || !strcmp(order, "finit-dlclose"))) ((FinitFn)dlsym(lib, "Qn_FinitLibrary"))();
  if (lib && (!strcmp(order, "dlclose") || !strcmp(order, "finit-dlclose") || !strcmp(order, "reload"))) {
    if (dlclose(lib) != 0) failed = 1;
    lib = NULL;
  }
  if (!failed && !strcmp(order, "reload") && !LoadAndWork(argv[1], gHome)) failed = 1;
  if (before || after || between) gLib = lib;
  else RemoveHome();
  if (failed) fprintf(stderr, "order %s: a wrong answer\n", order);
  return failed;
}
