#include "common/Qn_List.h"

namespace korvel {

int CompareNamesByBytes(const std::string& a, const std::string& b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

TQnParamsList::TQnParamsList(TParamsCompareFunc compare, uint8_t mode) : FList(mode) {
  FList.CompareFunc = compare ? std::move(compare) : TParamsCompareFunc(CompareNamesByBytes);
}

int32_t TQnParamsList::Count() { return FList.Count(); }

std::string TQnParamsList::Names(int32_t index) {
  std::lock_guard g(FList.LockObject());
  if (index < 0 || index >= FList.Count()) return {};
  return FList.Items(index)->Name;
}

std::string TQnParamsList::ValueFromIndex(int32_t index) {
  std::lock_guard g(FList.LockObject());
  if (index < 0 || index >= FList.Count()) return {};
  return FList.Items(index)->Value;
}

std::string TQnParamsList::InitialValueFromIndex(int32_t index) {
  std::lock_guard g(FList.LockObject());
  if (index < 0 || index >= FList.Count()) return {};
  return FList.Items(index)->InitialValue;
}

std::string TQnParamsList::GetValue(const std::string& name) {
  std::lock_guard g(FList.LockObject());
  int32_t position;
  const TQnParamObject* p = FList.Find(name, position);
  return p ? p->Value : std::string();
}

void TQnParamsList::SetValue(const std::string& name, const std::string& value) {
  std::lock_guard g(FList.LockObject());
  int32_t position;
  if (TQnParamObject* p = FList.Find(name, position))
    p->Value = value;
  else
    AddPair(name, value, -1);
}

int32_t TQnParamsList::IndexOfName(const std::string& name) {
  std::lock_guard g(FList.LockObject());
  int32_t position;
  return FList.Find(name, position) ? position : -1;
}

int32_t TQnParamsList::AddOrSetValue(const std::string& name, const std::string& value) {
  std::lock_guard g(FList.LockObject());
  int32_t position;
  if (TQnParamObject* p = FList.Find(name, position)) {
    p->Value = value;
    return position;
  }
  if (position < 0) position = FList.Count();
  return AddPair(name, value, position);
}

int32_t TQnParamsList::AddPair(const std::string& name, const std::string& value, int32_t position) {
  auto pair = std::make_unique<TQnParamObject>(TQnParamObject{name, value, value});
  if (position == -1) return FList.DoAdd(std::move(pair));
  FList.Insert(position, std::move(pair));
  return position;
}

std::string TQnParamsList::GetText(const std::string& nameValueSeparator, const std::string& lineSeparator) {
  std::lock_guard g(FList.LockObject());
  const int32_t count = FList.Count();
  size_t length = 0;
  for (int32_t i = 0; i < count; ++i) {
    const TQnParamObject* p = FList.Items(i);
    length += p->Name.size() + nameValueSeparator.size() + p->Value.size() + lineSeparator.size();
  }
  std::string text;
  text.reserve(length);
  for (int32_t i = 0; i < count; ++i) {
    const TQnParamObject* p = FList.Items(i);
    text += p->Name;
    text += nameValueSeparator;
    text += p->Value;
    text += lineSeparator;
  }
  return text;
}

}  // namespace korvel
