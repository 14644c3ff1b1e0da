#pragma once
// The token-serial and password-form bindings: the eToken PKCS#11 library read for one
// token serial, and the password-form library that asks for a password when the client
// registered no password callback.
#include <cstdint>

#include "engine/runtime/EngineCore.h"

namespace korvel::signcore {

// ---- token serials ----
// The serial of the token in slot number SlotNumber (the SlotNumber-th entry of the
// module's slot list, counted from 0): 0, -1 when the library or one of its functions is
// missing, else the PKCS#11 code.
int32_t GetTokenSerialBySlot(int32_t SlotNumber, AnsiString& sID);
// The serial of the token in the slot with the PKCS#11 ID SlotID, within a read of
// GetTokenSerialBySlot (-1 outside): blanks trimmed and leading zeros removed; the PKCS#11
// code of C_GetTokenInfo.
int32_t GetSerialBySlot(unsigned long SlotID, AnsiString& sID);

// ---- the password form ----
// Answers of the password form besides the library's own codes.
inline constexpr int32_t kVoRINotLoadable = 1;
inline constexpr int32_t kVoRIShowMissing = 10;
inline constexpr int32_t kVoRISetParamMissing = 11;
inline constexpr int32_t kVoRIOtherMissing = 13;

// Loads the form library: the copy in the folder of this code first, then the loader's
// search. True when it is loaded.
bool LoadVoRI();
void UnloadVoRI();
// The full path of the loaded form library (empty when none is loaded).
String VoRIPath();
// The five exports, each looked up at its call (the library loaded when needed).
int32_t VoRINewForm();
int32_t VoRISetParamData(int32_t Form, int32_t ParamID, int32_t IntValue, const char16_t* FieldName,
                         const char16_t* Text);
int32_t VoRIShow(int32_t Form);
int32_t VoRIGetInputValue(int32_t Form, const char16_t* FieldName, char16_t* Buffer, int32_t& Len);
int32_t VoRIClose(int32_t Form);
// Shows the password form and takes the text of its field "Pass" into Password. MaxLen -1
// sets no length limit. The library is freed afterwards. 0, or the code of the failed step
// (Password then empty).
int32_t RequestPasswordVoRI(const String& Caption, const String& Prompt, const String& Hint, String& Password,
                            int32_t MaxLen, bool bNewPassword);

// Unit stop: frees the winscard and password-form libraries.
void CapiBindingsStop();

}  // namespace korvel::signcore
