#pragma once
// The touch-memory window of the crypto library's touch-memory request: a themed form
// with the message frame and no buttons, on top of other windows and not modal. It is
// created, shown and freed on the main thread; the callback's thread only asks for it.
#include <memory>
#include <string>

#include "objects/U_ThreadVoRI.h"

namespace korvel::ui {

class TfmGround;

class TTouchMemoryView : public ITouchMemoryWindow {
 public:
  TTouchMemoryView();
  ~TTouchMemoryView() override;  // closes and frees the window on the main thread
  void Show(const std::string& Caption, const std::string& Message) override;

  struct THolder;

 private:
  std::shared_ptr<THolder> FHolder;
};

// The factory StartQtDialogs installs.
std::unique_ptr<ITouchMemoryWindow> NewTouchMemoryView(TObject* Owner);

}  // namespace korvel::ui
