#pragma once
// The crypto-library functions as the program calls them by name in keyforge: C calling
// convention, engine handle first, integer result (0 = success). Texts are zero-terminated
// UTF-16; out texts go into caller buffers of the length the matching GetMax function
// gives; byte strings are pointers to their bytes (followed by a zero byte); var integers
// are pointers. A library that serves this interface defines functions of exactly these
// types under these names.
#include <cstdint>

namespace korvel::cryptlib {

using Engine = uintptr_t;
using Text = const char16_t*;
using OutText = char16_t*;
using DebugProc = void (*)(const char16_t* Text);

using ClearCash = int32_t (*)(Engine E);
using Import = int32_t (*)(Engine E, int32_t DataType, int32_t Flags, const void* Data, int32_t DataSize);
using InitCryptoEngine = Engine (*)(Text EngineType);
using DoneCryptoEngine = int32_t (*)(Engine E);
using ExportObject = int32_t (*)(Engine E, int32_t DataType, const void* ParamData, int32_t ParamDataSize,
                                 int32_t Flags, void* Data, int32_t* DataSize);
using GetCryptoEngineTypes = int32_t (*)(int32_t Index, OutText Name);
using GetCryptoErrorString = int32_t (*)(Engine E, int32_t Code, OutText Text);
using GetCryptoParamNumber = int32_t (*)(Engine E);
using GetCryptoParamName = int32_t (*)(Engine E, int32_t Index, OutText Name);
using GetCryptoParamValue = int32_t (*)(Engine E, int32_t Index, OutText Value);
using GetCryptoEngineType = int32_t (*)(Engine E, OutText Type);
using GetCurrentUserUID = int32_t (*)(Engine E, OutText UID);
using GetMaxCryptoEngineTypeLength = int32_t (*)();
using GetMaxLength = int32_t (*)(Engine E);  // every GetMax... (E) function
using GetParamInfo = int32_t (*)(Engine E, int32_t ParamNum, int32_t* ParamType, OutText Info, int32_t* InfoLength);
using SetCryptoParamValue = int32_t (*)(Engine E, int32_t Index, Text Value);
using SetPath = int32_t (*)(Engine E, Text Path);  // SetRemoteGeneratePath, SetRootPath
using SignData = int32_t (*)(Engine E, const void* Data, int32_t DataSize, void* SignBuf, int32_t* SignSize,
                             Text UID);
using VerifyData = int32_t (*)(Engine E, const void* Data, int32_t DataSize, const void* Sign, int32_t SignSize,
                               OutText UID);
using InPlaceWithText = int32_t (*)(Engine E, void* Data, int32_t* Size, Text UID);  // AddSign, EncodeData
using InPlaceWithUID = int32_t (*)(Engine E, void* Data, int32_t* Size, OutText UID);  // DecodeData, RemoveSign
using CheckEngineCompatibles = int32_t (*)(Text Type1, Text Type2);
using EngineOnly = int32_t (*)(Engine E);  // GenerateNewSSK, GetRemoteGenType
using TransferOut = int32_t (*)(Engine E, void* Transfer);  // ExcludeSelfPublicKeyTransfer, RemoteGenerateStart
using GetMaxAdditionEx = int32_t (*)(Engine E, Text UIDs);
using TextToReport = int32_t (*)(Engine E, Text Arg, OutText Report);  // GetPublicKeyProperties(ByFile)
using GetPublicKeyPropertiesByTransfer = int32_t (*)(Engine E, const void* Transfer, OutText Report);
using GetPublicKeyTransfer = int32_t (*)(Engine E, Text UID, void* Transfer);
using GetPublicKeyTransferByFile = int32_t (*)(Engine E, void* Transfer, Text FileNames);
using GetPureSign = int32_t (*)(Engine E, const void* Sign, int32_t SignSize, int32_t OutType, void* PureSign,
                                int32_t* PureSignLen);
using GetUIDByCertIdent = int32_t (*)(Engine E, Text CertIdent, OutText UID);
using HashData = int32_t (*)(Engine E, const void* Buffer, int32_t BufSize, int32_t OutType, void* HashBuf,
                             int32_t* HashSize);
using TransferIn = int32_t (*)(Engine E, const void* Transfer);  // IncludeCACertificateFromTransfer, ...
using TextIn = int32_t (*)(Engine E, Text Arg);  // IncludePublicKey, InstallCertsInMyStore, RemoveCertificate
using RegisterOIDInfo = int32_t (*)(Engine E, Text OID, Text OIDName);
using RemoteGenerateFinishEx = int32_t (*)(Engine E, const void* Transfer, int32_t* Step);
using RemoteGenerateStartEx = int32_t (*)(Engine E, Text NewUID, void* Transfer, int32_t* Step);
using SavePublicKeyFromTransfer = int32_t (*)(Engine E, Text DestPath, const void* Transfer);
using SetCryptDebugCallBackProc = int32_t (*)(DebugProc Proc);
using SetRequestFunc = int32_t (*)(Engine E, void* Func);  // SetPasswordRequestFunc, SetTMRequestFunc
using OTPPassword = int32_t (*)(void* P);  // OTPGetPassword, OTPFreePassword
using OTPInputPassword = int32_t (*)(void* P1, void* P2);

}  // namespace korvel::cryptlib
