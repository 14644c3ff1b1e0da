// A crypt32 library for the engine's encryption tests, named through KORVEL_LIB_CRYPT32_DLL:
// every function is the CryptoAPI library's (this library's dependency, found through it)
// but for the two message functions, which fail as a library of another maker may, by the
// fault the test sets: after writing over the whole output buffer, or by asking once for
// more room than its size query answered. Size queries (no output buffer) always pass.
#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/WinCrypt.h"

#define FAULTY_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" void SetLastError(DWORD dwErrCode);  // the CryptoAPI library's

namespace {

namespace w = wincrypt;

// The faults: 0 none, 1 write over the output and fail, 2 (encryption only) ask once for
// more room without writing.
int gEncryptFault = 0;
int gDecryptFault = 0;
DWORD gReported = 0;  // the size a failed call reports
std::vector<DWORD> gRooms;  // the room of each CryptEncryptMessage call with an output buffer
std::mutex gMutex;

template <class Fn>
Fn Real(const char* Name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, Name));
}

}  // namespace

// Sets the faults of the following calls and forgets the rooms seen.
FAULTY_EXPORT void FaultyMessagesSet(int EncryptFault, int DecryptFault, DWORD Reported) {
  std::lock_guard<std::mutex> g(gMutex);
  gEncryptFault = EncryptFault;
  gDecryptFault = DecryptFault;
  gReported = Reported;
  gRooms.clear();
}

// The rooms of the CryptEncryptMessage calls with an output buffer since the last set, up
// to Max of them; answers their count.
FAULTY_EXPORT DWORD FaultyMessagesRooms(DWORD* Rooms, DWORD Max) {
  std::lock_guard<std::mutex> g(gMutex);
  for (size_t i = 0; i < gRooms.size() && i < Max; ++i) Rooms[i] = gRooms[i];
  return static_cast<DWORD>(gRooms.size());
}

FAULTY_EXPORT BOOL CryptEncryptMessage(PCRYPT_ENCRYPT_MESSAGE_PARA pEncryptPara, DWORD cRecipientCert,
                                       PCCERT_CONTEXT rgpRecipientCert[], const BYTE* pbToBeEncrypted,
                                       DWORD cbToBeEncrypted, BYTE* pbEncryptedBlob, DWORD* pcbEncryptedBlob) {
  static const auto real = Real<PFN_CryptEncryptMessage>("CryptEncryptMessage");
  if (pbEncryptedBlob && pcbEncryptedBlob) {
    std::lock_guard<std::mutex> g(gMutex);
    gRooms.push_back(*pcbEncryptedBlob);
    if (gEncryptFault == 1) {
      std::memset(pbEncryptedBlob, 0xA5, *pcbEncryptedBlob);
      *pcbEncryptedBlob = gReported;
      SetLastError(w::NTE_FAIL);
      return 0;
    }
    if (gEncryptFault == 2) {
      gEncryptFault = 0;
      *pcbEncryptedBlob = gReported;
      SetLastError(w::ERROR_MORE_DATA);
      return 0;
    }
  }
  return real(pEncryptPara, cRecipientCert, rgpRecipientCert, pbToBeEncrypted, cbToBeEncrypted, pbEncryptedBlob,
              pcbEncryptedBlob);
}

FAULTY_EXPORT BOOL CryptDecryptMessage(PCRYPT_DECRYPT_MESSAGE_PARA pDecryptPara, const BYTE* pbEncryptedBlob,
                                       DWORD cbEncryptedBlob, BYTE* pbDecrypted, DWORD* pcbDecrypted,
                                       PCCERT_CONTEXT* ppXchgCert) {
  static const auto real = Real<PFN_CryptDecryptMessage>("CryptDecryptMessage");
  if (pbDecrypted && pcbDecrypted) {
    std::lock_guard<std::mutex> g(gMutex);
    if (gDecryptFault == 1) {
      std::memset(pbDecrypted, 0xA5, *pcbDecrypted);
      *pcbDecrypted = gReported;
      if (ppXchgCert) *ppXchgCert = nullptr;
      SetLastError(w::NTE_BAD_DATA);
      return 0;
    }
  }
  return real(pDecryptPara, pbEncryptedBlob, cbEncryptedBlob, pbDecrypted, pcbDecrypted, ppXchgCert);
}
