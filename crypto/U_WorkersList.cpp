#include "crypto/U_WorkersList.h"

#include <cctype>

#include "crypto/U_JaCartaWorker.h"
#include "crypto/U_RuTokenWorker.h"

namespace korvel {

int32_t TWorkerClassesList::IndexOf(const std::string& ID) const {
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    const std::string id = FItems[i]->GetID();
    if (id.size() != ID.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < id.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(id[k])) == std::tolower(static_cast<unsigned char>(ID[k]));
    if (same) return static_cast<int32_t>(i);
  }
  return -1;
}

namespace {
template <class W>
TBaseWorkerClass MakeClass() {
  return {&W::ClassID, &W::ClassDisplayName, []() -> std::unique_ptr<TBaseWorker> { return std::make_unique<W>(); }};
}
}  // namespace

const TBaseWorkerClass& RuTokenWorkerClass() {
  static const TBaseWorkerClass c = MakeClass<TRuTokenWorker>();
  return c;
}
const TBaseWorkerClass& JaCartaWorkerClass() {
  static const TBaseWorkerClass c = MakeClass<TJaCartaWorker>();
  return c;
}
const TBaseWorkerClass& eTokenWorkerClass() {
  static const TBaseWorkerClass c = MakeClass<TeTokenWorker>();
  return c;
}

TWorkerClassesList MakersWorkerClasses() {
  TWorkerClassesList l;
  l.Add(&RuTokenWorkerClass());
  l.Add(&JaCartaWorkerClass());
  l.Add(&eTokenWorkerClass());
  return l;
}

}  // namespace korvel
