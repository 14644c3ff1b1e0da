#pragma once
// The selection library (libkorvel_cryptui.so, loaded for "cryptui.dll") shows nothing
// itself: CryptUIDlgSelectCertificateFromStore hands the store's certificates to a chooser
// that the program registers in its own process through the library's export
// "KorvelSetCertificateChooser".
#include "platform/WinCrypt.h"

typedef void* HWND;

// Answers the index of the chosen certificate (certs in store order), or -1 when nothing
// was chosen.
typedef int (*PFN_KorvelCertificateChooser)(void* context, const PCCERT_CONTEXT* certs, DWORD count,
                                            LPCWSTR title, LPCWSTR displayString, HWND parent);
// Registers the chooser (null removes it).
typedef void (*PFN_KorvelSetCertificateChooser)(PFN_KorvelCertificateChooser chooser, void* context);
typedef PCCERT_CONTEXT (*PFN_CryptUIDlgSelectCertificateFromStore)(HCERTSTORE hCertStore, HWND hwnd,
                                                                    LPCWSTR pwszTitle,
                                                                    LPCWSTR pwszDisplayString,
                                                                    DWORD dwDontUseColumn, DWORD dwFlags,
                                                                    void* pvReserved);
// Sets the trace sink of the library (the crypto libraries' convention).
typedef int32_t (*PFN_CryptUiSetDebugProc)(void (*proc)(const char16_t* text));
