#pragma once
// The exports of the engine library libsigncore.so, as its clients load them by name: C
// calling convention, the engine handle first. Texts are zero-terminated UTF-16 (char16_t);
// out texts go into caller buffers of the length the matching GetMax function gives;
// transfers are byte buffers of GetMaxPublicKeyTransferSize bytes. The library checks each
// export against these types, and the keyforge adapter takes each export with its type from
// here, so the two cannot drift apart.
#include <cstdint>

namespace korvel::signcore_intf {

using Engine = uintptr_t;
using Text = const char16_t*;
using OutText = char16_t*;
// Asks the user for a password into Buffer (BufferSize characters); answers its length, or
// a negative number when the user cancelled.
using PasswordRequestFunc = int32_t (*)(char16_t* Buffer, int32_t BufferSize);
// Asks the user to present the key medium (Request says which); answers 0 when presented.
using TMRequestFunc = int32_t (*)(uint8_t Request);
// One trace line, valid only during the call.
using DebugProc = void (*)(const char16_t* Msg);

using AddSign = int32_t (*)(Engine E, void* mData, int32_t* mSize, Text UID);
using CertAndRequestTransferMatch = int32_t (*)(Engine E, const char* aCertificateTransfer,
                                                const char* aRequestTransfer, int32_t* aMatchResult);
using CheckCompatibles = int32_t (*)(Text Name);
using ClearCash = void (*)(Engine E);
using ConvertTransferToSignedRequest = int32_t (*)(Engine E, const char*);
using CreateDirStructure = int32_t (*)(Engine E, Text, Text);
using DecodeData = int32_t (*)(Engine E, void* mData, int32_t* mSize, Text UID);
using DoneEngine = void (*)(Engine E);
using EncodeData = int32_t (*)(Engine E, void* mData, int32_t* mSize, Text UID);
using ExcludeSelfPublicKeyTransfer = int32_t (*)(Engine E, char*);
using ExportObject = int32_t (*)(Engine E, int32_t aDataType, const void* aParamData, int32_t aParamDataSize,
                                 int32_t aFlags, void* aData, int32_t* aDataSize);
using GenerateNewSEK = int32_t (*)(Engine E);
using GenerateNewSSK = int32_t (*)(Engine E);
using GetCryptObj = Engine (*)(Text EngineName);
using GetCryptoErrorString = void (*)(Engine E, int32_t ErrorCode, OutText ErrorStr);
using GetCryptoParamName = void (*)(Engine E, int32_t i, OutText Name);
using GetCryptoParamNumber = int32_t (*)(Engine E);
using GetCryptoParamValue = void (*)(Engine E, int32_t i, OutText Value);
using GetCurrentUserUID = int32_t (*)(Engine E, OutText CurrentUID);
using GetEncodeUIDBySignUID = int32_t (*)(Engine E, Text SignUID, OutText EncodeUID);
using GetLastErrorMessage = void (*)(Engine E, OutText ErrorStr);
using GetMaxAdditionEx = int32_t (*)(Engine E, Text aUIDs);
using GetMaxCryptoParamNameLength = int32_t (*)(Engine E);
using GetMaxCryptoParamValueLength = int32_t (*)(Engine E);
using GetMaxEncodeAddition = int32_t (*)(Engine E);
using GetMaxErrorStringLength = int32_t (*)(Engine E);
using GetMaxFilePathLength = int32_t (*)(Engine E);
using GetMaxPasswordLength = int32_t (*)(Engine E);
using GetMaxPublicKeyPropertiesLength = int32_t (*)(Engine E);
using GetMaxPublicKeyTransferSize = int32_t (*)(Engine E);
using GetMaxReportSize = int32_t (*)(Engine E);
using GetMaxSignAddition = int32_t (*)(Engine E);
using GetMaxSignatureLength = int32_t (*)(Engine E);
using GetMaxUIDLength = int32_t (*)(Engine E);
using GetParamInfo = int32_t (*)(Engine E, int32_t aParamNum, int32_t* aParamType, void* aParamInfo,
                                 int32_t* aInfoLength);
using GetPublicKeyProperties = int32_t (*)(Engine E, Text, OutText);
using GetPublicKeyPropertiesByFile = int32_t (*)(Engine E, Text, OutText);
using GetPublicKeyPropertiesByTransfer = int32_t (*)(Engine E, const char*, OutText);
using GetPublicKeyTransfer = int32_t (*)(Engine E, Text, char*);
using GetPublicKeyTransferByFile = int32_t (*)(Engine E, char*, Text);
using GetPureSign = int32_t (*)(Engine E, const void* aSign, uint32_t aSignSize, int32_t aOutType,
                                void* aPureSign, int32_t* aPureSignLen);
using GetRemoteGenType = int32_t (*)(Engine E);
using GetReport = int32_t (*)(Engine E, Text, OutText);
using GetUIDByCertIdent = int32_t (*)(Engine E, Text, OutText);
using GetUIDByPublicKeyTransfer = int32_t (*)(Engine E, const char*, OutText);
using HashData = int32_t (*)(Engine E, const void* aBuffer, uint32_t aBufSize, int32_t aOutType,
                             void* aHashBuffer, int32_t* aHashSize);
using Import = int32_t (*)(Engine E, int32_t aDataType, int32_t aFlags, const void* aData, int32_t aDataSize);
using IncludeCACertificateFromTransfer = int32_t (*)(Engine E, const char*);
using IncludeCRL = int32_t (*)(Engine E, Text);
using IncludePublicEncodeKey = int32_t (*)(Engine E, Text);
using IncludePublicKey = int32_t (*)(Engine E, Text);
using IncludePublicKeyTransfer = int32_t (*)(Engine E, const char*);
using InstallCertsInMyStore = int32_t (*)(Engine E, Text aEKUoids);
using IsDifferentKeys = int32_t (*)(Engine E);
using Qn_FinitLibrary = void (*)();
using RegisterOIDInfo = int32_t (*)(Engine E, Text aOID, Text aOIDName);
using RemoteGenerateFinish = int32_t (*)(Engine E, const char*);
using RemoteGenerateFinishEx = int32_t (*)(Engine E, const char* aPublicKeyTransfer, int32_t* aStep);
using RemoteGenerateStart = int32_t (*)(Engine E, char*);
using RemoteGenerateStartEx = int32_t (*)(Engine E, Text aNewUID, char* aPublicKeyTransfer, int32_t* aStep);
using RemoveCertificate = int32_t (*)(Engine E, Text);
using RemoveSign = int32_t (*)(Engine E, void* mData, int32_t* mSize, OutText UID);
using RemoveSignaturesFromFile = int32_t (*)(Engine E, Text);
using SavePublicKeyFromTransfer = int32_t (*)(Engine E, Text, const char*);
using SaveSignedDataToFile = int32_t (*)(Engine E, const void* DataPtr, int32_t DataSize, const void* SignPtr,
                                         int32_t SignSize, Text FileName);
using SetCryptDebugCallBackProc = int32_t (*)(DebugProc Proc);
using SetCryptoParamValue = int32_t (*)(Engine E, int32_t i, Text Value);
using SetPasswordRequestFunc = void (*)(Engine E, PasswordRequestFunc Func);
using SetRemoteGeneratePath = void (*)(Engine E, Text Path);
using SetRootPath = void (*)(Engine E, Text RootPath);
using SetTMRequestFunc = void (*)(Engine E, TMRequestFunc Func);
using ShowCertificate = int32_t (*)(Engine E, Text);
using SignData = int32_t (*)(Engine E, const void* mData, int32_t mSize, void* mSignData, int32_t* mSignSize,
                             Text UID);
using SignFile = int32_t (*)(Engine E, Text);
using TransPrivateKeyFromFileToTM = int32_t (*)(Engine E);
using TransSignatureFromFileToTM = int32_t (*)(Engine E);
using UpdateCertificateCash = int32_t (*)(Engine E, Text aUID);
using VerifyData = int32_t (*)(Engine E, const void* mData, int32_t mSize, const void* mSignData,
                               int32_t mSignSize, OutText UID);
using VerifyFile = int32_t (*)(Engine E, Text, Text);
using VerifySignWOCheckValidity = int32_t (*)(Engine E, const void* mData, int32_t mSize,
                                              const void* mSignData, int32_t mSignSize, OutText UID);

}  // namespace korvel::signcore_intf

// Every export by name, for code that goes over all of them: X(Name) per export.
#define KORVEL_SIGNCORE_EXPORTS(X) \
  X(AddSign) X(CertAndRequestTransferMatch) X(CheckCompatibles) X(ClearCash) \
  X(ConvertTransferToSignedRequest) X(CreateDirStructure) X(DecodeData) X(DoneEngine) X(EncodeData) \
  X(ExcludeSelfPublicKeyTransfer) X(ExportObject) X(GenerateNewSEK) X(GenerateNewSSK) X(GetCryptObj) \
  X(GetCryptoErrorString) X(GetCryptoParamName) X(GetCryptoParamNumber) X(GetCryptoParamValue) \
  X(GetCurrentUserUID) X(GetEncodeUIDBySignUID) X(GetLastErrorMessage) X(GetMaxAdditionEx) \
  X(GetMaxCryptoParamNameLength) X(GetMaxCryptoParamValueLength) X(GetMaxEncodeAddition) \
  X(GetMaxErrorStringLength) X(GetMaxFilePathLength) X(GetMaxPasswordLength) \
  X(GetMaxPublicKeyPropertiesLength) X(GetMaxPublicKeyTransferSize) X(GetMaxReportSize) X(GetMaxSignAddition) \
  X(GetMaxSignatureLength) X(GetMaxUIDLength) X(GetParamInfo) X(GetPublicKeyProperties) \
  X(GetPublicKeyPropertiesByFile) X(GetPublicKeyPropertiesByTransfer) X(GetPublicKeyTransfer) \
  X(GetPublicKeyTransferByFile) X(GetPureSign) X(GetRemoteGenType) X(GetReport) X(GetUIDByCertIdent) \
  X(GetUIDByPublicKeyTransfer) X(HashData) X(Import) X(IncludeCACertificateFromTransfer) X(IncludeCRL) \
  X(IncludePublicEncodeKey) X(IncludePublicKey) X(IncludePublicKeyTransfer) X(InstallCertsInMyStore) \
  X(IsDifferentKeys) X(Qn_FinitLibrary) X(RegisterOIDInfo) X(RemoteGenerateFinish) X(RemoteGenerateFinishEx) \
  X(RemoteGenerateStart) X(RemoteGenerateStartEx) X(RemoveCertificate) X(RemoveSign) \
  X(RemoveSignaturesFromFile) X(SavePublicKeyFromTransfer) X(SaveSignedDataToFile) \
  X(SetCryptDebugCallBackProc) X(SetCryptoParamValue) X(SetPasswordRequestFunc) X(SetRemoteGeneratePath) \
  X(SetRootPath) X(SetTMRequestFunc) X(ShowCertificate) X(SignData) X(SignFile) \
  X(TransPrivateKeyFromFileToTM) X(TransSignatureFromFileToTM) X(UpdateCertificateCash) X(VerifyData) \
  X(VerifyFile) X(VerifySignWOCheckValidity)
