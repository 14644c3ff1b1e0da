#pragma once
// Helpers of the variant tests: values of every kind built as the engine builds them, the
// text of a raised error, and a fixture that restores the unit's locale settings.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/runtime/VarTypes.h"

namespace vartest {

using namespace korvel::signcore;

// "ClassName: message" of what fn raises, or "" when it returns.
inline std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const korvel::Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  } catch (const std::exception& e) {
    return std::string("std: ") + e.what();
  }
  return "";
}

inline std::string U8(const String& s) { return StringToUtf8(s); }

inline TQnVariant SysDate(TSysDate d) {
  TQnVariant v;
  v.SetAsSysDate(d);
  return v;
}
inline TQnVariant SysTime(TSysTime t) {
  TQnVariant v;
  v.SetAsSysTime(t);
  return v;
}
inline TQnVariant DateTime(double d) { return TQnVariant(TVarDateTime{d}); }
inline TQnVariant Cur(int64_t count) { return TQnVariant(Currency{count}); }
inline TQnVariant WordBool(int16_t w) {
  TQnVariant v;
  v.varType = vtWordBool;
  v.vWordBool = w;
  return v;
}
inline TQnVariant Obj(korvel::signcore::TObject* o) {
  TQnVariant v;
  v.varType = vtObj;
  v.vObj = o;
  return v;
}
inline TQnVariant Bytes(std::vector<uint8_t> b) { return TQnVariant(MakeVarBytes(std::move(b))); }
inline TQnVariant Ptr(uintptr_t p) { return TQnVariant(reinterpret_cast<void*>(p)); }
inline TQnVariant Kind(TBLSType t) {
  TQnVariant v;
  v.varType = t;
  return v;
}

// Keeps the unit's locale settings as they were before the test.
class VarSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { FSaved = VarFormatSettings(); }
  void TearDown() override { VarFormatSettings() = FSaved; }
  static void UseSeparator(char16_t sep) { VarFormatSettings().DecimalSeparator = sep; }

 private:
  TVarFormatSettings FSaved;
};

}  // namespace vartest
