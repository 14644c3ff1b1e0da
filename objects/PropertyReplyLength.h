#pragma once
// Objects whose properties can be large and can tell the length of a property's text in a
// command's reply without making the value, so that a read whose reply will not fit is
// refused before anything is made.
#include <cstdint>
#include <string>

namespace korvel {

class TPropertyReplyLengths {
 public:
  // The length of the property's text in a command's reply (JSON-escaped, as
  // JSONEscapedUtf8Length measures it); false for a property the object cannot measure.
  // The caller holds the object's command lock.
  virtual bool PropertyReplyLength(const std::string& Name, uint64_t& Length) = 0;

 protected:
  ~TPropertyReplyLengths() = default;
};

}  // namespace korvel
