// What a token library tells the PKCS#11 workers about a token and its certificate. The first
// byte picks the reader:
//  0: the certificate-information text of C_EX_GetCertificateInfoText (serial number and
//     public key lines), read by TWorker::ReadCertificateInfo from a library of the
//     target's own that answers the input as the text;
//  1: slot, token, library and extended token information records filled with the input's
//     bytes, through the trace texts and the token list (serial, model, label, lines), the
//     Rutoken model names included;
//  2: a mechanism number as text.
// Oracle: the serial read is one line without colons; a public key read has no more bytes
// than the longer of its halves has digits; padded fields never run past their record; a
// token's list line finds its token again by serial.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/U_RuTokenWorker.h"
#include "crypto/U_Tokens.h"
#include "fuzz/FuzzTarget.h"

namespace {

using namespace korvel;

std::string gInfoText;
int gFreed = 0;

CK_RV FakeCertificateInfo(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_CHAR_PTR* Info, CK_ULONG_PTR Length) {
  // The library's own buffer: a copy of the text with its terminating zero.
  auto* copy = new CK_CHAR[gInfoText.size() + 1];
  std::memcpy(copy, gInfoText.c_str(), gInfoText.size() + 1);
  *Info = copy;
  *Length = gInfoText.size();
  return CKR_OK;
}

CK_RV FakeFreeBuffer(CK_BYTE_PTR Buffer) {
  delete[] Buffer;
  ++gFreed;
  return CKR_OK;
}

void Quiet(TBaseWorker& w) {
  w.OnMessage = [](const TTraceSender*, const std::string&, const TTraceNames&, const TTraceValues&) {};
  w.OnError = w.OnMessage;
}

void CertificateInfoText(const std::string& text) {
  gInfoText = text;
  gFreed = 0;
  TRuTokenWorker worker;
  Quiet(worker);
  worker.C_EX_GetCertificateInfoText = &FakeCertificateInfo;
  worker.C_EX_FreeBuffer = &FakeFreeBuffer;
  worker.Session = 1;
  worker.Certificate = 2;
  FUZZ_CHECK(worker.ReadCertificateInfo(false));
  FUZZ_CHECK(gFreed == 1);
  const std::string& serial = worker.CertificateSerial;
  // One line of the text, its colons taken out.
  FUZZ_CHECK(serial.find(':') == std::string::npos && serial.find('\n') == std::string::npos);
  FUZZ_CHECK(serial.size() <= text.size());
  // X and Y padded to the longer one's length L give L bytes.
  FUZZ_CHECK(worker.CertificatePublicKey.size() <= text.size());
}

template <class T>
void Fill(T& record, const uint8_t*& p, const uint8_t* end) {
  const size_t n = std::min<size_t>(sizeof(T), static_cast<size_t>(end - p));
  std::memset(&record, 0, sizeof(T));
  std::memcpy(&record, p, n);
  p += n;
}

void InformationRecords(const uint8_t* p, const uint8_t* end) {
  CK_SLOT_INFO slot;
  CK_TOKEN_INFO token;
  CK_INFO library;
  CK_TOKEN_INFO_EXTENDED extended;
  Fill(token, p, end);
  Fill(slot, p, end);
  Fill(extended, p, end);
  Fill(library, p, end);
  for (const std::string& t : {SlotInfoText(slot), TokenInfoText(token), LibraryInfoText(library),
                               ExtendedTokenInfoText(extended)})
    FUZZ_CHECK(t.size() < 65536);

  auto ru = std::make_unique<TRuTokenToken>(7, token, slot);
  ru->ExtendedInfo = extended;
  const std::string model = ru->Model();
  FUZZ_CHECK(model == RuTokenModel(*ru));
  TTokenList list;
  list.Add(std::make_unique<TToken>(5, token, slot));
  list.Add(std::move(ru));
  for (size_t i = 0; i < list.Count(); ++i) {
    const TToken& t = *list.Items(i);
    const std::string serial = t.Serial();
    FUZZ_CHECK(serial.size() <= sizeof token.serialNumber);
    FUZZ_CHECK(t.Label().size() <= sizeof token.label);
    FUZZ_CHECK(!t.DisplayText().empty());
    FUZZ_CHECK(t.AsLine(true).find(';') == std::string::npos);
    t.AsLine(false);
    FUZZ_CHECK(t.SlotDescriptionStartsWith(""));
    // Both tokens share the serial, so the first one is found.
    FUZZ_CHECK(list.IndexOfSerial(serial) == 0);
  }
  const std::string all = list.AllLines();
  FUZZ_CHECK(std::count(all.begin(), all.end(), ';') == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const std::string rest = fuzz::AsText(Data + 1, Size - 1);
  switch (Data[0] % 3) {
    case 0:
      CertificateInfoText(rest);
      break;
    case 1:
      InformationRecords(Data + 1, Data + Size);
      break;
    default: {
      CK_ULONG value = 0;
      if (ParseMechanismNumber(rest, value)) FUZZ_CHECK(!rest.empty());
      break;
    }
  }
  return 0;
}
