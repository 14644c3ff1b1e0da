#pragma once
// Published properties and method tables: the run-time description of the program's
// classes through which properties are read and written by name (script commands,
// settings from text, JSON streaming) and methods are found by name.
//
// Every described class derives from TObject, declares KORVEL_PUBLISHED_CLASS() and defines
// its StaticClassInfo() with its parent's info, its own properties and its method names:
//
//   const TClassInfo& TFont::StaticClassInfo() {
//     static const TClassInfo info("TFont", &TObject::StaticClassInfo(),
//         {Property("Size", TypeInfoInteger, &TFont::FSize, &TFont::SetSize),
//          Property("Style", TypeFontStyles, &TFont::FStyle, &TFont::FStyle),
//          Property("Version", TypeInfoAnsiString, &TFont::GetVersion, nullptr)},
//         {{"Reset", nullptr}});
//     return info;
//   }
//
// Property and method names are matched without regard to (ASCII) letter case. A class sees
// the properties and methods of its whole class chain; a name it declares itself hides the
// same name of a base.
//
// Values cross the accessors as Variant: ordinal kinds (integer, character, enumeration,
// Boolean, set bits) as integers, floating point as double, texts as UTF-8 text, 64-bit
// kinds as 64-bit integers, object references as object values, variants as they are.
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/Exceptions.h"
#include "common/Variant.h"

namespace korvel {

// Raised for a property that is unknown, of a kind that cannot be accessed so, or not
// writable.
KORVEL_DECLARE_EXCEPTION(EPropertyError, Exception);
// Raised for a value outside the range of the property's type ("Range error").
KORVEL_DECLARE_EXCEPTION(ERangeError, Exception);

enum class TTypeKind : uint8_t {
  tkUnknown,
  tkInteger,      // 32 bits or fewer, range in MinValue..MaxValue
  tkChar,         // 8-bit character
  tkWChar,        // UTF-16 code unit
  tkEnumeration,  // ordinals 0..MaxValue with EnumNames
  tkBool,         // Boolean
  tkSet,          // bits of the elements of CompType (ordinals below 32)
  tkFloat,        // floating point
  tkSString,      // short text
  tkAString,      // 8-bit text (also byte strings)
  tkWString,      // wide (OLE) text
  tkUString,      // UTF-16 text
  tkVariant,
  tkInt64,
  tkQWord,
  tkClass,        // object reference; ClassType describes the class
  tkMethod,       // event (method pointer)
  tkDynArray,
  tkArray,
  tkRecord,
  tkInterface,
  tkProcVar,
};

class TClassInfo;

struct TTypeInfo {
  TTypeKind Kind = TTypeKind::tkUnknown;
  const char* Name = "";
  int64_t MinValue = 0;
  int64_t MaxValue = 0;
  std::span<const char* const> EnumNames{};  // enumeration: name of each ordinal
  const TTypeInfo* CompType = nullptr;       // set: the element enumeration
  const TClassInfo& (*ClassType)() = nullptr;  // class: the referenced class
};

inline constexpr const char* kBooleanNames[] = {"False", "True"};

inline constexpr TTypeInfo TypeInfoInteger{TTypeKind::tkInteger, "LongInt", std::numeric_limits<int32_t>::min(),
                                           std::numeric_limits<int32_t>::max()};
inline constexpr TTypeInfo TypeInfoCardinal{TTypeKind::tkInteger, "Cardinal", 0, std::numeric_limits<uint32_t>::max()};
inline constexpr TTypeInfo TypeInfoByte{TTypeKind::tkInteger, "Byte", 0, 255};
inline constexpr TTypeInfo TypeInfoChar{TTypeKind::tkChar, "Char", 0, 255};
inline constexpr TTypeInfo TypeInfoWideChar{TTypeKind::tkWChar, "WideChar", 0, 65535};
inline constexpr TTypeInfo TypeInfoBoolean{TTypeKind::tkBool, "Boolean", 0, 1, kBooleanNames};
inline constexpr TTypeInfo TypeInfoInt64{TTypeKind::tkInt64, "Int64", std::numeric_limits<int64_t>::min(),
                                         std::numeric_limits<int64_t>::max()};
inline constexpr TTypeInfo TypeInfoQWord{TTypeKind::tkQWord, "QWord", 0, std::numeric_limits<int64_t>::max()};
inline constexpr TTypeInfo TypeInfoDouble{TTypeKind::tkFloat, "Double"};
inline constexpr TTypeInfo TypeInfoAnsiString{TTypeKind::tkAString, "AnsiString"};
inline constexpr TTypeInfo TypeInfoRawByteString{TTypeKind::tkAString, "RawByteString"};
inline constexpr TTypeInfo TypeInfoUnicodeString{TTypeKind::tkUString, "UnicodeString"};
inline constexpr TTypeInfo TypeInfoWideString{TTypeKind::tkWString, "WideString"};
inline constexpr TTypeInfo TypeInfoVariant{TTypeKind::tkVariant, "Variant"};

// An enumeration type over its value names (ordinals from 0).
constexpr TTypeInfo EnumTypeInfo(const char* name, std::span<const char* const> names) {
  return TTypeInfo{TTypeKind::tkEnumeration, name, 0, static_cast<int64_t>(names.size()) - 1, names};
}
// The type of a property that refers to an object of a described class.
constexpr TTypeInfo ClassTypeInfo(const char* name, const TClassInfo& (*classInfo)()) {
  return TTypeInfo{TTypeKind::tkClass, name, 0, 0, {}, nullptr, classInfo};
}
// A set type over an enumeration.
constexpr TTypeInfo SetTypeInfo(const char* name, const TTypeInfo& elements) {
  return TTypeInfo{TTypeKind::tkSet, name, 0, 0, {}, &elements};
}

using TPropGetter = std::function<Variant(const TObject&)>;
// A setter may take a text out of the value it is given (the value is the caller's own
// copy), so that a large text reaches the property without being copied.
using TPropSetter = std::function<void(TObject&, Variant&)>;

struct TPropInfo {
  std::string Name;
  const TTypeInfo* PropType = nullptr;
  TPropGetter Get;  // none: write-only
  TPropSetter Set;  // none: read-only
  bool IsReadable() const { return static_cast<bool>(Get); }
  bool IsWritable() const { return static_cast<bool>(Set); }
};

// A published method: its name and, where the class dispatches through the table, the
// call; the arguments may be written back (output parameters).
using TMethodCall = std::function<Variant(TObject&, TVariantArgs&)>;

struct TMethodInfo {
  std::string Name;
  TMethodCall Call;
};

class TClassInfo {
 public:
  TClassInfo(std::string className, const TClassInfo* parent, std::vector<TPropInfo> properties = {},
             std::vector<TMethodInfo> methods = {});
  TClassInfo(const TClassInfo&) = delete;
  TClassInfo& operator=(const TClassInfo&) = delete;

  const std::string& ClassName() const { return FClassName; }
  const TClassInfo* Parent() const { return FParent; }
  const std::vector<TPropInfo>& OwnProperties() const { return FProperties; }
  const std::vector<TMethodInfo>& OwnMethods() const { return FMethods; }

  // True when this class is other or descends from it.
  bool InheritsFrom(const TClassInfo& other) const;
  // The property of that name along the class chain, the class's own first; nullptr when none.
  const TPropInfo* FindProperty(std::string_view name) const;
  // Every property of the chain in declaration order, those of the bases first; a property
  // that a descendant declares again keeps the base's place.
  std::vector<const TPropInfo*> Properties() const;
  // The method of that name along the class chain, the class's own first; nullptr when none.
  const TMethodInfo* FindMethod(std::string_view name) const;
  bool MethodExists(std::string_view name) const { return FindMethod(name) != nullptr; }

 private:
  std::string FClassName;
  const TClassInfo* FParent;
  std::vector<TPropInfo> FProperties;
  std::vector<TMethodInfo> FMethods;
};

// The root of the described classes.
class TObject {
 public:
  virtual ~TObject() = default;
  static const TClassInfo& StaticClassInfo();
  virtual const TClassInfo& ClassType() const { return StaticClassInfo(); }
  const std::string& ClassName() const { return ClassType().ClassName(); }
  bool InheritsFrom(const TClassInfo& cls) const { return ClassType().InheritsFrom(cls); }
};

// Declares the class description of a TObject descendant (put it in the class body).
#define KORVEL_PUBLISHED_CLASS()                                     \
 public:                                                              \
  static const ::korvel::TClassInfo& StaticClassInfo();               \
  const ::korvel::TClassInfo& ClassType() const override { return StaticClassInfo(); }

// Letter-case-blind comparison of ASCII names.
bool SameName(std::string_view a, std::string_view b);
// The name with its ASCII letters in lower case: two names are the same for SameName
// exactly when their keys are equal, so a hash table finds names as SameName does.
std::string NameKey(std::string_view Name);

// Enumerations and sets.
// The name of an ordinal; empty when the type has none there.
std::string GetEnumName(const TTypeInfo& type, int64_t ordinal);
// The ordinal of a name (without regard to case); -1 when the type has no such name.
int64_t GetEnumValue(const TTypeInfo& type, std::string_view name);
// The element names of a set value separated by ",", in ordinal order, in brackets when asked.
std::string SetToString(const TTypeInfo& setType, uint32_t bits, bool brackets = false);
// A set value from element names separated by "," and blanks, optionally in brackets;
// an unknown name raises EPropertyError.
uint32_t StringToSet(const TTypeInfo& setType, std::string_view text);

// Property access through a class description.
const TPropInfo* GetPropInfo(const TObject& instance, std::string_view name);
bool IsPublishedProp(const TObject& instance, std::string_view name);

// Raw accessors by kind; a write-only property reads as the kind's empty value, writing a
// read-only property raises EPropertyError.
Variant GetRawProp(const TObject& instance, const TPropInfo& prop);
void SetRawProp(TObject& instance, const TPropInfo& prop, const Variant& value);
// The same with a value the setter may use up.
void SetRawProp(TObject& instance, const TPropInfo& prop, Variant&& value);
int64_t GetOrdProp(const TObject& instance, const TPropInfo& prop);
void SetOrdProp(TObject& instance, const TPropInfo& prop, int64_t value);
double GetFloatProp(const TObject& instance, const TPropInfo& prop);
void SetFloatProp(TObject& instance, const TPropInfo& prop, double value);
std::string GetStrProp(const TObject& instance, const TPropInfo& prop);
void SetStrProp(TObject& instance, const TPropInfo& prop, const std::string& value);
TObject* GetObjectProp(const TObject& instance, const TPropInfo& prop);
void SetObjectProp(TObject& instance, const TPropInfo& prop, TObject* value);

// Reads a property as a value a script sees: integers, characters and Booleans as 64-bit
// numbers, enumerations and sets by their names (numbers when preferStrings is off), texts,
// numbers, an object as its address; an unknown name raises EPropertyError
// "Unknown property: \"%s\"".
Variant GetPropValue(const TObject& instance, std::string_view name, bool preferStrings = true);
// Writes a property from a value a script gave, checking the type's range ("Range error").
void SetPropValue(TObject& instance, std::string_view name, const Variant& value);
// The same with a value that is used up: a text reaches a text property without a copy.
void SetPropValue(TObject& instance, std::string_view name, Variant&& value);

// ---- building property tables ---------------------------------------------------------

namespace published_detail {

template <class V>
Variant ToVariant(const V& v) {
  using T = std::remove_cvref_t<V>;
  if constexpr (std::is_same_v<T, Variant>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Variant(static_cast<int64_t>(v ? 1 : 0));
  } else if constexpr (std::is_enum_v<T>) {
    return Variant(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == 8) {
    return Variant(static_cast<uint64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return Variant(static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Variant(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Variant(v);
  } else if constexpr (std::is_same_v<T, std::u16string>) {
    return Variant(v);
  } else if constexpr (std::is_pointer_v<T>) {
    return Variant(static_cast<TObject*>(const_cast<std::remove_const_t<std::remove_pointer_t<T>>*>(v)));
  } else {
    static_assert(sizeof(T) == 0, "unsupported property value type");
  }
}

template <class V>
std::remove_cvref_t<V> FromVariant(const Variant& v) {
  using T = std::remove_cvref_t<V>;
  if constexpr (std::is_same_v<T, Variant>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v.ToInt64() != 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<T>(v.ToInt64());
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == 8) {
    return v.ToUInt64();
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(v.ToInt64());
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v.ToDouble());
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.ToText();
  } else if constexpr (std::is_same_v<T, std::u16string>) {
    return platform::Utf8ToUtf16(v.ToText());
  } else if constexpr (std::is_pointer_v<T>) {
    return dynamic_cast<T>(v.ToObject());
  } else {
    static_assert(sizeof(T) == 0, "unsupported property value type");
  }
}

template <class C, class R>
TPropGetter MakeGetter(R reader) {
  if constexpr (std::is_null_pointer_v<R>) {
    return {};
  } else if constexpr (std::is_member_function_pointer_v<R>) {
    return [reader](const TObject& o) -> Variant {
      using TResult = decltype((static_cast<const C&>(o).*reader)());
      // A text the reader returns by value is moved into the value, not copied.
      if constexpr (std::is_same_v<TResult, std::string>)
        return Variant((static_cast<const C&>(o).*reader)());
      else
        return ToVariant((static_cast<const C&>(o).*reader)());
    };
  } else {
    return [reader](const TObject& o) { return ToVariant(static_cast<const C&>(o).*reader); };
  }
}

// The value for a setter's argument; a text is taken out of the value instead of copied.
template <class V>
std::remove_cvref_t<V> TakeFromVariant(Variant& v) {
  if constexpr (std::is_same_v<std::remove_cvref_t<V>, std::string>)
    return v.IsText() ? v.TakeText() : v.ToText();
  else
    return FromVariant<V>(v);
}

template <class T>
struct SetterArg;
template <class C, class A>
struct SetterArg<void (C::*)(A)> {
  using Type = A;
};

template <class C, class W>
TPropSetter MakeSetter(W writer) {
  if constexpr (std::is_null_pointer_v<W>) {
    return {};
  } else if constexpr (std::is_member_function_pointer_v<W>) {
    using A = typename SetterArg<W>::Type;
    return [writer](TObject& o, Variant& v) { (static_cast<C&>(o).*writer)(TakeFromVariant<A>(v)); };
  } else {
    return [writer](TObject& o, Variant& v) {
      auto& field = static_cast<C&>(o).*writer;
      field = TakeFromVariant<std::remove_cvref_t<decltype(field)>>(v);
    };
  }
}

template <class M>
struct MemberClass;
template <class C, class T>
struct MemberClass<T C::*> {
  using Type = C;
};
template <class R, class W>
struct OwnerOf {
  using Type = typename MemberClass<std::conditional_t<std::is_null_pointer_v<R>, W, R>>::Type;
};

}  // namespace published_detail

// A property read by a const member function or a field and written by a member function
// taking one value or a field; nullptr for a missing side (write-only, read-only). The class
// is the one that declares the member.
template <class R, class W>
TPropInfo Property(const char* name, const TTypeInfo& type, R reader, W writer) {
  using C = typename published_detail::OwnerOf<R, W>::Type;
  return TPropInfo{name, &type, published_detail::MakeGetter<C>(reader), published_detail::MakeSetter<C>(writer)};
}
// The table keeps a pointer to the type: a type made in place (ClassTypeInfo(...) as the
// argument) would be gone once the table is made, so it does not compile.
template <class R, class W>
TPropInfo Property(const char* name, const TTypeInfo&& type, R reader, W writer) = delete;

}  // namespace korvel
