// Every engine operation of the library connector, called through the scripted keyforge
// double loaded with dlopen: the arguments the library receives (texts as UTF-16, byte
// strings, sizes, buffers), the size queries made before out texts, the results and out
// values the connector returns, and whether the operation announces itself before the call.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/CryptoTestUtil.h"
#include "crypto/Qn_CrLibCnctr.h"

namespace korvel::test {
namespace {

// Engine handle given to every per-engine operation; it shows up as the first argument, 7, in each
// expected call line.
constexpr TCryptoEngine E = 7;

// Renders a connector result as decimal text, so a passed-through -1 or 5 compares as "-1" or "5".
std::string R(int32_t v) { return std::to_string(v); }

// The parts joined by blanks; the parts of a braced list are evaluated in order.
std::string Join(std::initializer_list<std::string> parts) {
  std::string text;
  // A blank goes before a part only once text is non-empty: Join({"Первый", "/", ""}) gives
  // "Первый / " with its trailing blank, while an empty first part adds nothing and the part after
  // it gets no leading blank.
  for (const auto& p : parts) text += (text.empty() ? "" : " ") + p;
  return text;
}

// A caller buffer of Capacity bytes holding Text.
struct TBuffer {
  // Bytes are zero-filled to capacity before text is copied in, so text must be no longer than
  // capacity; the cases pass 64 bytes for at most the 11 of "signed-data".
  explicit TBuffer(size_t capacity, const std::string& text = "") : Bytes(capacity, '\0') {
    std::memcpy(Bytes.data(), text.data(), text.size());
  }
  // Reads the first size bytes, as the connector reported them after the call, with a negative
  // size read as 0; size must not exceed the capacity. Example: a 16-byte buffer and a reported
  // size of 7 give "PAYLOAD".
  std::string Text(int32_t size) const { return std::string(Bytes.data(), static_cast<size_t>(std::max(size, 0))); }
  // Its data() pointer is handed to the connector as the caller buffer, so the TBuffer must
  // outlive the call.
  std::vector<char> Bytes;
};

// Has the signature the debug hook takes; only its address matters, and the library logs it as
// buf.
void DebugSink(const char16_t*) {}
// Its address is a non-null pointer handed to Import and SetPasswordRequestFunc; its value is
// never read here.
int gCallbackTarget = 0;

// One operation under test: how the library is scripted, what to call, and what must come back and
// be logged.
struct TMarshalCase {
  const char* Name;
  // Key and value pairs passed to Script in order before the call; as the cases use them, a bare
  // function name sets that function's result, and suffixes such as .out, .uid, .step and .type
  // set out values.
  std::vector<std::pair<const char*, const char*>> Script;
  // Runs one or more connector operations and renders their results and out values into a single
  // text compared with Result.
  std::function<std::string(TCryptoConnector&)> Call;
  std::string Result;  // what the connector returned, rendered by Call
  // Texts arrive quoted, null pointers as nil and raw buffers as buf; the last line must be the
  // operation itself, since the test takes the announced name from it.
  std::string Calls;   // what the library received, one call per line
  // True requires exactly one announcement, for the operation named on the last line of Calls;
  // false requires none.
  bool Notice;         // announced through OnBeforeCall
};

// Built afresh on each call. Texts include Cyrillic and a character outside the Basic Multilingual
// Plane to check texts passed in and out as UTF-16, and each text out is preceded by its GetMax
// length query, where a length of 0 or -1 ends the operation with an empty text.
std::vector<TMarshalCase> Cases() {
  return {
      {"ClearCash", {{"ClearCash", "3"}}, [](TCryptoConnector& c) { return R(c.ClearCash(E)); }, "3", "ClearCash(7)\n",
       false},
      {"Import certificate", {},
       [](TCryptoConnector& c) { return R(c.Import(E, 11, 0, "CERT", 4)); }, "0", "Import(7,11,0,\"CERT\",4)\n", true},
      {"Import password callback", {{"Import", "-1"}},
       [](TCryptoConnector& c) {
         // The callback goes in as the import data: the library sees a raw buffer of sizeof(void*)
         // bytes, so the expected line is built with std::to_string to hold for any pointer width.
         void* callback = &gCallbackTarget;
         // The scripted -1 is passed back unchanged as the result.
         return R(c.Import(E, 15, 5, callback, static_cast<int32_t>(sizeof(void*))));
       },
       "-1", "Import(7,15,5,buf," + std::to_string(sizeof(void*)) + ")\n", true},
      {"InitCryptoEngine", {{"InitCryptoEngine", "42"}},
       [](TCryptoConnector& c) { return std::to_string(c.InitCryptoEngine("Тест 𝄞")); }, "42",
       "InitCryptoEngine(\"Тест 𝄞\")\n", false},
      {"DoneCryptoEngine", {}, [](TCryptoConnector& c) { return R(c.DoneCryptoEngine(E)); }, "0",
       "DoneCryptoEngine(7)\n", false},
      {"ExportObject size query", {{"ExportObject.out", "PAYLOAD"}},
       [](TCryptoConnector& c) {
         int32_t size = 0;
         // A null buffer with size 0 asks only for the needed size: the library receives nil and
         // 0, and size comes back as 7, the length of "PAYLOAD", with result 0.
         const int32_t r = c.ExportObject(E, 8, nullptr, 0, 0, nullptr, size);
         return R(r) + " size=" + R(size);
       },
       "0 size=7", "ExportObject(7,8,nil,0,0,nil,0)\n", true},
      {"ExportObject too small", {{"ExportObject.out", "PAYLOAD"}},
       [](TCryptoConnector& c) {
         TBuffer out(3);
         // Three bytes cannot hold the seven-byte payload: the result is 5 and size is raised to
         // the needed 7, so the buffer's content is not read.
         int32_t size = 3;
         // A non-null name "P" travels with its length 1 and appears quoted; the nullptr name of
         // the other cases appears as nil.
         const int32_t r = c.ExportObject(E, 67, "P", 1, 2, out.Bytes.data(), size);
         return R(r) + " size=" + R(size);
       },
       "5 size=7", "ExportObject(7,67,\"P\",1,2,buf,3)\n", true},
      {"ExportObject", {{"ExportObject.out", "PAYLOAD"}},
       [](TCryptoConnector& c) {
         TBuffer out(16);
         int32_t size = 16;
         const int32_t r = c.ExportObject(E, 8, nullptr, 0, 0, out.Bytes.data(), size);
         // Size drops from the 16 offered to the 7 written, so Text(7) yields exactly "PAYLOAD".
         return R(r) + " " + out.Text(size);
       },
       "0 PAYLOAD", "ExportObject(7,8,nil,0,0,buf,16)\n", true},
      {"GetCryptoEngineTypes", {{"Types", "Первый|Second"}},
       [](TCryptoConnector& c) { return Join({c.GetCryptoEngineTypes(1), "/", c.GetCryptoEngineTypes(3)}); },
       "Первый / ",
       "GetMaxCryptoEngineTypeLength()\nGetCryptoEngineTypes(1)\nGetMaxCryptoEngineTypeLength()\n"
       "GetCryptoEngineTypes(3)\n",
       false},
      {"GetCryptoEngineTypes without length", {{"GetMaxCryptoEngineTypeLength", "0"}},
       [](TCryptoConnector& c) { return "[" + c.GetCryptoEngineTypes(1) + "]"; }, "[]",
       "GetMaxCryptoEngineTypeLength()\n", false},
      {"GetCryptoErrorString", {{"Error.42", "Ключ не найден"}},
       [](TCryptoConnector& c) { return c.GetCryptoErrorString(E, 42); }, "Ключ не найден",
       "GetMaxErrorStringLength(7)\nGetCryptoErrorString(7,42)\n", false},
      {"GetCryptoParamNumber", {{"Params", "a=1|b=2|c=3"}},
       [](TCryptoConnector& c) { return R(c.GetCryptoParamNumber(E)); }, "2", "GetCryptoParamNumber(7)\n", false},
      {"GetCryptoParamName", {{"Params", "a=1|Имя=2"}},
       [](TCryptoConnector& c) { return c.GetCryptoParamName(E, 1); }, "Имя",
       "GetMaxCryptoParamNameLength(7)\nGetCryptoParamName(7,1)\n", false},
      {"GetCryptoParamName without length", {{"Params", "a=1"}, {"GetMaxCryptoParamNameLength", "-1"}},
       [](TCryptoConnector& c) { return "[" + c.GetCryptoParamName(E, 0) + "]"; }, "[]",
       "GetMaxCryptoParamNameLength(7)\n", false},
      {"GetCryptoParamValue", {{"Params", "a=1|b=значение"}},
       [](TCryptoConnector& c) { return c.GetCryptoParamValue(E, 1); }, "значение",
       "GetMaxCryptoParamValueLength(7)\nGetCryptoParamValue(7,1)\n", false},
      {"GetCryptoEngineType", {{"GetCryptoEngineType.out", "Alpha"}},
       [](TCryptoConnector& c) { return c.GetCryptoEngineType(E); }, "Alpha",
       "GetMaxCryptoEngineTypeLength()\nGetCryptoEngineType(7)\n", false},
      {"GetCurrentUserUID", {{"GetCurrentUserUID.out", "user-1"}},
       [](TCryptoConnector& c) {
         std::string uid;
         // The connector asks GetMaxUIDLength(7) first, then fills uid with the scripted "user-1".
         const int32_t r = c.GetCurrentUserUID(E, uid);
         return R(r) + " " + uid;
       },
       "0 user-1", "GetMaxUIDLength(7)\nGetCurrentUserUID(7)\n", false},
      {"GetCurrentUserUID without UIDs", {{"GetMaxUIDLength", "0"}},
       [](TCryptoConnector& c) {
         std::string uid = "old";
         // A maximum UID length of 0 ends the operation after the length query with result 0, and
         // uid is cleared from "old" to empty.
         const int32_t r = c.GetCurrentUserUID(E, uid);
         return R(r) + " [" + uid + "]";
       },
       "0 []", "GetMaxUIDLength(7)\n", false},
      {"GetMax lengths",
       {{"GetMaxSignatureLength", "512"}, {"GetMaxReportSize", "1024"}, {"GetMaxSignAddition", "11"},
        {"GetMaxEncodeAddition", "12"}},
       [](TCryptoConnector& c) {
         // Join's braced list fixes the order of the eleven queries to match the logged order; the
         // values not scripted come back as 32, 32, 64, 256, 64, 256 and 256.
         return Join({R(c.GetMaxCryptoEngineTypeLength()), R(c.GetMaxCryptoParamNameLength(E)),
                      R(c.GetMaxCryptoParamValueLength(E)), R(c.GetMaxErrorStringLength(E)),
                      R(c.GetMaxSignatureLength(E)), R(c.GetMaxUIDLength(E)), R(c.GetMaxPublicKeyPropertiesLength(E)),
                      R(c.GetMaxPublicKeyTransferSize(E)), R(c.GetMaxReportSize(E)), R(c.GetMaxSignAddition(E)),
                      R(c.GetMaxEncodeAddition(E))});
       },
       "32 32 64 256 512 64 256 256 1024 11 12",
       "GetMaxCryptoEngineTypeLength()\nGetMaxCryptoParamNameLength(7)\nGetMaxCryptoParamValueLength(7)\n"
       "GetMaxErrorStringLength(7)\nGetMaxSignatureLength(7)\nGetMaxUIDLength(7)\n"
       "GetMaxPublicKeyPropertiesLength(7)\nGetMaxPublicKeyTransferSize(7)\nGetMaxReportSize(7)\n"
       "GetMaxSignAddition(7)\nGetMaxEncodeAddition(7)\n",
       false},
      {"GetParamInfo", {{"GetParamInfo.out", "info текст"}, {"GetParamInfo.type", "3"}},
       [](TCryptoConnector& c) {
         int32_t type = 0;
         std::string info;
         // Two library calls are made: the first, with type 0, nil and 0, returns type 3 and the
         // needed size; the second passes that type with a buffer of 11, one more than the ten
         // characters of "info текст".
         const int32_t r = c.GetParamInfo(E, 2, type, info);
         return R(r) + " " + R(type) + " " + info;
       },
       "0 3 info текст", "GetParamInfo(7,2,0,nil,0)\nGetParamInfo(7,2,3,buf,11)\n", false},
      {"GetParamInfo failing size query", {{"GetParamInfo.out", "info"}, {"GetParamInfo", "9"}},
       [](TCryptoConnector& c) {
         int32_t type = 1;
         std::string info = "old";
         // A result of 9 from the first, size-asking call ends the operation: there is no second
         // call, 9 comes back and info is cleared from "old".
         const int32_t r = c.GetParamInfo(E, 2, type, info);
         return R(r) + " [" + info + "]";
       },
       "9 []", "GetParamInfo(7,2,1,nil,0)\n", false},
      {"SetCryptoParamValue", {},
       [](TCryptoConnector& c) { return R(c.SetCryptoParamValue(E, 2, "значение")); }, "0",
       "SetCryptoParamValue(7,2,\"значение\")\n", false},
      {"SetCryptoParamValue empty", {},
       [](TCryptoConnector& c) { return R(c.SetCryptoParamValue(E, 0, "")); }, "0",
       "SetCryptoParamValue(7,0,\"\")\n", false},
      {"SetRemoteGeneratePath", {{"SetRemoteGeneratePath", "4"}},
       [](TCryptoConnector& c) {
         // The operation returns nothing to the caller, so the scripted 4 cannot be seen; only the
         // logged call is checked and the lambda renders "-".
         c.SetRemoteGeneratePath(E, "/tmp/путь");
         return std::string("-");
       },
       "-", "SetRemoteGeneratePath(7,\"/tmp/путь\")\n", false},
      {"SignData", {{"SignData.out", "SIGNATURE"}, {"GetCryptoEngineType.out", "Alpha"}},
       [](TCryptoConnector& c) {
         TBuffer sign(16);
         void* buf = sign.Bytes.data();
         int32_t size = 16;
         // Before signing, the connector reads the engine type through a length query and
         // GetCryptoEngineType; for "Alpha" the UID goes through as given, and size falls from 16
         // to the 9 of "SIGNATURE".
         const int32_t r = c.SignData(E, "data", 4, buf, size, "uid-1");
         return R(r) + " " + sign.Text(size);
       },
       "0 SIGNATURE",
       "GetMaxCryptoEngineTypeLength()\nGetCryptoEngineType(7)\nSignData(7,\"data\",4,buf,16,\"uid-1\")\n", true},
      {"SignData too small", {{"SignData.out", "SIGNATURE"}},
       [](TCryptoConnector& c) {
         TBuffer sign(2);
         void* buf = sign.Bytes.data();
         int32_t size = 2;
         // A 2-byte buffer yields result 5 with size raised to 9; the empty UID reaches the
         // library as "" rather than nil.
         const int32_t r = c.SignData(E, "data", 4, buf, size, "");
         return R(r) + " size=" + R(size);
       },
       "5 size=9",
       "GetMaxCryptoEngineTypeLength()\nGetCryptoEngineType(7)\nSignData(7,\"data\",4,buf,2,\"\")\n", true},
      {"SignData size query", {{"SignData.out", "SIGNATURE"}},
       [](TCryptoConnector& c) {
         void* buf = nullptr;
         int32_t size = 0;
         // A null buffer and size 0 reach the library as nil and 0; size comes back as 9 with
         // result 0.
         const int32_t r = c.SignData(E, "d", 1, buf, size, "u");
         return R(r) + " size=" + R(size);
       },
       "0 size=9", "GetMaxCryptoEngineTypeLength()\nGetCryptoEngineType(7)\nSignData(7,\"d\",1,nil,0,\"u\")\n",
       true},
      {"SignData without UID for Message-PRO", {{"SignData.out", "S"}, {"GetCryptoEngineType.out", "message-PRO"}},
       [](TCryptoConnector& c) {
         TBuffer sign(4);
         void* buf = sign.Bytes.data();
         int32_t size = 4;
         // With the engine type scripted as "message-PRO", the UID "u" is withheld and the library
         // receives nil in its place.
         return R(c.SignData(E, "d", 1, buf, size, "u"));
       },
       "0", "GetMaxCryptoEngineTypeLength()\nGetCryptoEngineType(7)\nSignData(7,\"d\",1,buf,4,nil)\n", true},
      {"SetRootPath", {}, [](TCryptoConnector& c) {
         // Returns nothing; the path reaches the library unchanged, trailing slash included.
         c.SetRootPath(E, "/opt/корень/");
         return std::string("-");
       },
       "-", "SetRootPath(7,\"/opt/корень/\")\n", false},
      {"VerifyData", {{"VerifyData.uid", "signer-2"}},
       [](TCryptoConnector& c) {
         std::string uid = "in";
         // The in-value "in" is passed after a GetMaxUIDLength query, and the scripted signer
         // "signer-2" replaces it.
         const int32_t r = c.VerifyData(E, "data", 4, "sig", 3, uid);
         return R(r) + " " + uid;
       },
       "0 signer-2", "GetMaxUIDLength(7)\nVerifyData(7,\"data\",4,\"sig\",3,\"in\")\n", true},
      {"VerifyData UID longer than the maximum", {{"GetMaxUIDLength", "2"}},
       [](TCryptoConnector& c) {
         std::string uid = "longer-uid";
         // A UID of ten characters passes whole even though the maximum is 2, and with no
         // VerifyData.uid scripted it comes back unchanged.
         const int32_t r = c.VerifyData(E, "d", 1, "s", 1, uid);
         return R(r) + " " + uid;
       },
       "0 longer-uid", "GetMaxUIDLength(7)\nVerifyData(7,\"d\",1,\"s\",1,\"longer-uid\")\n", true},
      {"VerifyData without UIDs", {{"GetMaxUIDLength", "0"}, {"VerifyData", "12"}},
       [](TCryptoConnector& c) {
         std::string uid = "kept";
         // With a maximum of 0 the library gets nil for the UID, its result 12 passes through, and
         // uid keeps "kept", unlike GetCurrentUserUID, which clears its out text.
         const int32_t r = c.VerifyData(E, "d", 1, "s", 1, uid);
         return R(r) + " " + uid;
       },
       "12 kept", "GetMaxUIDLength(7)\nVerifyData(7,\"d\",1,\"s\",1,nil)\n", true},
      {"AddSign", {{"AddSign.out", "data+sig"}},
       [](TCryptoConnector& c) {
         TBuffer data(64, "data");
         int32_t size = 4;
         // Signs in place: the library sees the first 4 bytes, "data", and "data+sig" is written
         // back into the 64-byte buffer, raising size to 8; no UID length query is made.
         const int32_t r = c.AddSign(E, data.Bytes.data(), size, "uid");
         return R(r) + " " + data.Text(size);
       },
       "0 data+sig", "AddSign(7,\"data\",4,\"uid\")\n", true},
      {"CheckEngineCompatibles", {{"CheckEngineCompatibles", "1"}},
       [](TCryptoConnector& c) { return R(c.CheckEngineCompatibles("A", "Б")); }, "1",
       "CheckEngineCompatibles(\"A\",\"Б\")\n", false},
      {"EncodeData", {{"EncodeData.out", "encrypted"}},
       [](TCryptoConnector& c) {
         TBuffer data(64, "plain");
         int32_t size = 5;
         // Encrypts in place from 5 bytes to the 9 of "encrypted"; the recipient list "u1;u2"
         // travels as one text, and no announcement is made.
         const int32_t r = c.EncodeData(E, data.Bytes.data(), size, "u1;u2");
         return R(r) + " " + data.Text(size);
       },
       "0 encrypted", "EncodeData(7,\"plain\",5,\"u1;u2\")\n", false},
      {"DecodeData with UID", {{"DecodeData.out", "plain"}, {"DecodeData.uid", "sender"}},
       [](TCryptoConnector& c) {
         TBuffer data(64, "encrypted");
         int32_t size = 9;
         std::string uid;
         // The UID overload queries GetMaxUIDLength, passes the empty uid as "", shrinks size from
         // 9 to 5 and sets uid to "sender".
         const int32_t r = c.DecodeData(E, data.Bytes.data(), size, uid);
         return R(r) + " " + data.Text(size) + " " + uid;
       },
       "0 plain sender", "GetMaxUIDLength(7)\nDecodeData(7,\"encrypted\",9,\"\")\n", false},
      {"DecodeData without UID", {{"DecodeData.out", "plain"}},
       [](TCryptoConnector& c) {
         TBuffer data(64, "encrypted");
         int32_t size = 9;
         // Without a uid argument the library gets nil, and no length query precedes the call.
         const int32_t r = c.DecodeData(E, data.Bytes.data(), size);
         return R(r) + " " + data.Text(size);
       },
       "0 plain", "DecodeData(7,\"encrypted\",9,nil)\n", false},
      {"ExcludeSelfPublicKeyTransfer", {{"ExcludeSelfPublicKeyTransfer.out", "TRANSFER"}},
       [](TCryptoConnector& c) {
         std::string transfer;
         // The transfer size is queried first, and the library fills a connector buffer, logged as
         // buf, with "TRANSFER".
         const int32_t r = c.ExcludeSelfPublicKeyTransfer(E, transfer);
         return R(r) + " " + transfer;
       },
       "0 TRANSFER", "GetMaxPublicKeyTransferSize(7)\nExcludeSelfPublicKeyTransfer(7,buf)\n", true},
      {"ExcludeSelfPublicKeyTransfer failing",
       {{"ExcludeSelfPublicKeyTransfer.out", "PART"}, {"ExcludeSelfPublicKeyTransfer", "4"}},
       [](TCryptoConnector& c) {
         std::string transfer = "old";
         // A result of 4 discards the scripted partial "PART": transfer is cleared from "old" and
         // 4 is returned.
         const int32_t r = c.ExcludeSelfPublicKeyTransfer(E, transfer);
         return R(r) + " [" + transfer + "]";
       },
       "4 []", "GetMaxPublicKeyTransferSize(7)\nExcludeSelfPublicKeyTransfer(7,buf)\n", true},
      {"GenerateNewSSK", {}, [](TCryptoConnector& c) { return R(c.GenerateNewSSK(E)); }, "0", "GenerateNewSSK(7)\n",
       true},
      {"GetMaxAdditionEx", {{"GetMaxAdditionEx", "300"}},
       [](TCryptoConnector& c) { return R(c.GetMaxAdditionEx(E, "u1;u2")); }, "300",
       "GetMaxAdditionEx(7,\"u1;u2\")\n", false},
      {"GetPublicKeyProperties", {{"GetPublicKeyProperties.out", "Владелец=Иванов"}},
       [](TCryptoConnector& c) {
         std::string report;
         // Queries the properties length first and passes the Cyrillic report back intact.
         const int32_t r = c.GetPublicKeyProperties(E, "uid", report);
         return R(r) + " " + report;
       },
       "0 Владелец=Иванов", "GetMaxPublicKeyPropertiesLength(7)\nGetPublicKeyProperties(7,\"uid\")\n", true},
      {"GetPublicKeyPropertiesByFile", {{"GetPublicKeyPropertiesByFile.out", "report"}},
       [](TCryptoConnector& c) {
         std::string report;
         // The file-based variant makes the same GetMaxPublicKeyPropertiesLength query before its
         // call.
         const int32_t r = c.GetPublicKeyPropertiesByFile(E, "/tmp/key.pub", report);
         return R(r) + " " + report;
       },
       "0 report", "GetMaxPublicKeyPropertiesLength(7)\nGetPublicKeyPropertiesByFile(7,\"/tmp/key.pub\")\n", true},
      {"GetPublicKeyPropertiesByTransfer", {{"GetPublicKeyPropertiesByTransfer.out", "report"}},
       [](TCryptoConnector& c) {
         std::string report;
         // The transfer block reaches the library as a quoted text, after the same properties
         // length query.
         const int32_t r = c.GetPublicKeyPropertiesByTransfer(E, "BLOCK", report);
         return R(r) + " " + report;
       },
       "0 report", "GetMaxPublicKeyPropertiesLength(7)\nGetPublicKeyPropertiesByTransfer(7,\"BLOCK\")\n", true},
      {"GetPublicKeyTransfer", {{"GetPublicKeyTransfer.out", "PUB"}},
       [](TCryptoConnector& c) {
         std::string transfer;
         // The transfer size query precedes the call; the UID goes in quoted and "PUB" fills the
         // buffer.
         const int32_t r = c.GetPublicKeyTransfer(E, "uid", transfer);
         return R(r) + " " + transfer;
       },
       "0 PUB", "GetMaxPublicKeyTransferSize(7)\nGetPublicKeyTransfer(7,\"uid\",buf)\n", true},
      {"GetPublicKeyTransferByFile", {{"GetPublicKeyTransferByFile.out", "PUB"}},
       [](TCryptoConnector& c) {
         std::string transfer;
         // The file list comes after the out transfer in both the connector and library argument
         // orders; unlike GetPublicKeyTransfer, this variant makes no announcement.
         const int32_t r = c.GetPublicKeyTransferByFile(E, transfer, "a.pub;b.pub");
         return R(r) + " " + transfer;
       },
       "0 PUB", "GetMaxPublicKeyTransferSize(7)\nGetPublicKeyTransferByFile(7,buf,\"a.pub;b.pub\")\n", false},
      {"GetPureSign", {{"GetPureSign.out", "PURE"}},
       [](TCryptoConnector& c) {
         TBuffer pure(8);
         int32_t size = 8;
         // The three bytes of "CMS" and flag 1 go in; size falls from 8 to the 4 of "PURE".
         const int32_t r = c.GetPureSign(E, "CMS", 3, 1, pure.Bytes.data(), size);
         return R(r) + " " + pure.Text(size);
       },
       "0 PURE", "GetPureSign(7,\"CMS\",3,1,buf,8)\n", true},
      {"GetRemoteGenType", {{"GetRemoteGenType", "2"}}, [](TCryptoConnector& c) { return R(c.GetRemoteGenType(E)); },
       "2", "GetRemoteGenType(7)\n", false},
      {"GetUIDByCertIdent", {{"GetUIDByCertIdent.out", "uid-9"}},
       [](TCryptoConnector& c) {
         std::string uid;
         // The certificate identifier is passed after a GetMaxUIDLength query, and "uid-9" comes
         // back.
         const int32_t r = c.GetUIDByCertIdent(E, "CN=Тест", uid);
         return R(r) + " " + uid;
       },
       "0 uid-9", "GetMaxUIDLength(7)\nGetUIDByCertIdent(7,\"CN=Тест\")\n", true},
      {"HashData size query and hash", {{"HashData.out", "HASH"}},
       [](TCryptoConnector& c) {
         int32_t size = 0;
         // The first call asks only for the size (nil, 0) and sets size to 4.
         const int32_t r1 = c.HashData(E, "abc", 3, 0, nullptr, size);
         // The buffer is sized from that answer, so the second call gets exactly 4 bytes and fills
         // them with "HASH".
         TBuffer hash(static_cast<size_t>(size));
         const int32_t r2 = c.HashData(E, "abc", 3, 0, hash.Bytes.data(), size);
         return R(r1) + " " + R(r2) + " " + hash.Text(size);
       },
       "0 0 HASH", "HashData(7,\"abc\",3,0,nil,0)\nHashData(7,\"abc\",3,0,buf,4)\n", false},
      {"IncludeCACertificateFromTransfer", {},
       [](TCryptoConnector& c) { return R(c.IncludeCACertificateFromTransfer(E, "CA")); }, "0",
       "IncludeCACertificateFromTransfer(7,\"CA\")\n", true},
      {"IncludePublicKey", {}, [](TCryptoConnector& c) { return R(c.IncludePublicKey(E, "/tmp/k.pub")); }, "0",
       "IncludePublicKey(7,\"/tmp/k.pub\")\n", true},
      {"IncludePublicKeyTransfer", {}, [](TCryptoConnector& c) { return R(c.IncludePublicKeyTransfer(E, "")); }, "0",
       "IncludePublicKeyTransfer(7,\"\")\n", true},
      {"InstallCertsInMyStore", {},
       [](TCryptoConnector& c) { return R(c.InstallCertsInMyStore(E, "1.3.6.1.5.5.7.3.2")); }, "0",
       "InstallCertsInMyStore(7,\"1.3.6.1.5.5.7.3.2\")\n", true},
      {"RegisterOIDInfo", {}, [](TCryptoConnector& c) { return R(c.RegisterOIDInfo(E, "1.2.3", "Имя OID")); }, "0",
       "RegisterOIDInfo(7,\"1.2.3\",\"Имя OID\")\n", true},
      {"RemoteGenerateFinish", {}, [](TCryptoConnector& c) { return R(c.RemoteGenerateFinish(E, "CERT")); }, "0",
       "RemoteGenerateFinish(7,\"CERT\")\n", true},
      {"RemoteGenerateFinishEx", {{"RemoteGenerateFinishEx.step", "3"}},
       [](TCryptoConnector& c) {
         int32_t step = 2;
         // step is both in and out: 2 goes to the library and the scripted 3 comes back.
         const int32_t r = c.RemoteGenerateFinishEx(E, "CERT", step);
         return R(r) + " step=" + R(step);
       },
       "0 step=3", "RemoteGenerateFinishEx(7,\"CERT\",2)\n", true},
      {"RemoteGenerateStart", {{"RemoteGenerateStart.out", "REQ"}},
       [](TCryptoConnector& c) {
         std::string transfer;
         // As with ExcludeSelfPublicKeyTransfer, the transfer size is queried before the buffer is
         // handed over.
         const int32_t r = c.RemoteGenerateStart(E, transfer);
         return R(r) + " " + transfer;
       },
       "0 REQ", "GetMaxPublicKeyTransferSize(7)\nRemoteGenerateStart(7,buf)\n", true},
      {"RemoteGenerateStartEx", {{"RemoteGenerateStartEx.out", "REQ"}, {"RemoteGenerateStartEx.step", "1"}},
       [](TCryptoConnector& c) {
         std::string transfer;
         int32_t step = 0;
         // The new UID and the in-step 0 go in; transfer comes back as "REQ" and step as 1.
         const int32_t r = c.RemoteGenerateStartEx(E, "new-uid", transfer, step);
         return R(r) + " " + transfer + " step=" + R(step);
       },
       "0 REQ step=1", "GetMaxPublicKeyTransferSize(7)\nRemoteGenerateStartEx(7,\"new-uid\",buf,0)\n", true},
      {"RemoveCertificate", {}, [](TCryptoConnector& c) { return R(c.RemoveCertificate(E, "uid")); }, "0",
       "RemoveCertificate(7,\"uid\")\n", true},
      {"RemoveSign", {{"RemoveSign.out", "data"}, {"RemoveSign.uid", "removed"}},
       [](TCryptoConnector& c) {
         TBuffer data(64, "signed-data");
         int32_t size = 11;
         std::string uid = "who";
         // Removes the signature in place: the 11 bytes of "signed-data" become the 4 of "data",
         // and the in-UID "who" is replaced by "removed".
         const int32_t r = c.RemoveSign(E, data.Bytes.data(), size, uid);
         return R(r) + " " + data.Text(size) + " " + uid;
       },
       "0 data removed", "GetMaxUIDLength(7)\nRemoveSign(7,\"signed-data\",11,\"who\")\n", true},
      {"SavePublicKeyFromTransfer", {},
       [](TCryptoConnector& c) { return R(c.SavePublicKeyFromTransfer(E, "/tmp/out", "PUB")); }, "0",
       "SavePublicKeyFromTransfer(7,\"/tmp/out\",\"PUB\")\n", true},
      {"SetCryptDebugCallBackProc", {},
       [](TCryptoConnector& c) { return R(c.SetCryptDebugCallBackProc(&DebugSink)); }, "0",
       "SetCryptDebugCallBackProc(buf)\n", false},
      {"SetPasswordRequestFunc", {},
       [](TCryptoConnector& c) { return R(c.SetPasswordRequestFunc(E, &gCallbackTarget)); }, "0",
       "SetPasswordRequestFunc(7,buf)\n", false},
      {"SetTMRequestFunc", {}, [](TCryptoConnector& c) { return R(c.SetTMRequestFunc(E, nullptr)); }, "0",
       "SetTMRequestFunc(7,nil)\n", false},
      {"OTP functions", {{"OTPInputPassword", "6"}},
       [](TCryptoConnector& c) {
         int a = 0, b = 0;
         // The same pointer goes to each OTP function and is logged as buf; only
         // OTPInputPassword's result is scripted, to 6.
         return Join({R(c.OTPGetPassword(&a)), R(c.OTPFreePassword(&a)), R(c.OTPInputPassword(&a, &b))});
       },
       "0 0 6", "OTPGetPassword(buf)\nOTPFreePassword(buf)\nOTPInputPassword(buf,buf)\n", false},
  };
}

class MarshallingTest : public CryptoUnitsTest {};

TEST_F(MarshallingTest, EveryOperationReachesTheLibraryByName) {
  // One connector serves every case; the hook records are cleared per case instead.
  TAnvilConnector connector(nullptr);
  std::vector<std::string> lookups, notices;
  // Records each name the connector looks up and checks that the hook's sender is this connector.
  connector.OnGetFunction = [&](TCryptoConnector* sender, const std::string& name) {
    EXPECT_EQ(sender, &connector);
    lookups.push_back(name);
  };
  // Records each announced operation name.
  connector.OnBeforeCall = [&](TCryptoConnector*, const std::string& name) { notices.push_back(name); };
  for (const TMarshalCase& c : Cases()) {
    SCOPED_TRACE(c.Name);
    Kf.Reset();
    for (const auto& [key, value] : c.Script) Script(key, value);
    // Cleared per case so each case sees only its own lookups and announcements.
    lookups.clear();
    notices.clear();
    EXPECT_EQ(c.Call(connector), c.Result);
    // The whole log must match in order, size queries included.
    EXPECT_EQ(TakeCalls(), c.Calls);
    // The announcement names the operation's own function, once, after its lookup.
    const std::string function = std::string(c.Calls).substr(std::string(c.Calls).rfind('\n', c.Calls.size() - 2) + 1);
    // Takes the name before the first parenthesis, e.g. "VerifyData".
    const std::string name = function.substr(0, function.find('('));
    if (c.Notice) {
      // Exactly one announcement is allowed, so the size queries made around the operation are
      // never announced.
      EXPECT_EQ(notices, std::vector<std::string>{name});
    } else {
      EXPECT_TRUE(notices.empty());
    }
    // The operation's own name must be among the looked-up names, whatever else was looked up.
    EXPECT_NE(std::find(lookups.begin(), lookups.end(), name), lookups.end());
  }
}

}  // namespace
}  // namespace korvel::test
