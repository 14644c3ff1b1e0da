#pragma once
// The themed base form: a borderless dialog with a coloured header that carries the
// caption, thin border panels, a button bar with an OK and a Cancel button, an optional
// count-down that closes it, and a centre area into which a frame is embedded. Its look
// comes from the dialog configuration.
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <functional>
#include <string>

#include "objects/DlgCfg.h"

namespace korvel::ui {

// How a child fills its parent, laid out in the order top, bottom, left, right, client.
enum class TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };
void SetAlign(QWidget* widget, TAlign align);
// Lays out the aligned children of Parent, then their children, and so on.
void AlignControls(QWidget* parent);

// A panel without bevel whose aligned children follow its size.
class TPanel : public QFrame {
 public:
  TPanel(QWidget* parent, const char* name, TAlign align, int size);
  std::function<void()> OnResize;

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

// A frame that can size itself before the form sizes itself to it.
class IDialogFrame {
 public:
  virtual ~IDialogFrame() = default;
  virtual void UpdateLayout() = 0;
};

class TfmGround : public QDialog {
 public:
  // Timeout: the count-down in seconds, 0 for none, at most 3600. Configurator: the
  // configuration of the dialog's owner, or nullptr for the global one.
  explicit TfmGround(QWidget* parent = nullptr, int timeout = 0,
                     const TDialogsConfigurator* configurator = nullptr);

  void SetCaption(const std::string& text);
  void EmbedFrame(QWidget* frame, bool autoSize);
  void SizeToFrame();
  void LayoutButtons(bool centered);
  void ApplyConfiguration();
  void ApplyControlLook(QWidget* control);

  // Count-down handlers.
  void FormShow();
  void UpdateTimeout();
  void CloseClick(QPushButton* button);

  const TDialogsSettings& Settings() const { return FSettings; }
  QWidget* Frame() const { return FFrame; }
  int Timeout() const { return FTimeout; }
  bool Resizable() const { return FResizable; }

  // The handler run when the form is shown; FormShow unless replaced.
  std::function<void()> OnShow;
  // The clock of the count-down (tests put their own here).
  std::function<std::chrono::steady_clock::time_point()> Now;
  std::string CaptionTimeoutFormat;
  std::string ButtonTimeoutFormat = "(nn:ss)";

  TPanel *pnlTopBorder, *pnlTop, *pnlTopPanelLeftBorder, *pnlTopPanelRightBorder;
  QLabel* lbTopCaption;
  TPanel *pnlCenter, *pnlCenterLeftBorder, *pnlCenterRightBorder, *pnlCenterCenter;
  TPanel *pnlButtons, *pnlBottomLeftBorder, *pnlBottomRightBorder, *pnlBottomCenter;
  TPanel *pnlBottomCenterTop, *pnlBottomCenterCenter, *pnlButtonsGround;
  QPushButton *btnOk, *btnCancel;
  TPanel* pnlBottomBorder;
  QTimer* Timer;

  void setVisible(bool visible) override;
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void SetClientSize(int width, int height);
  TDialogsSettings FSettings;
  QWidget* FFrame = nullptr;
  bool FResizable = false;
  bool FAutoSizeToFrame = false;
  int FTimeout = 0;
  std::chrono::steady_clock::time_point FStartTime;
  QString FCancelCaption;
};

// Formats a span of seconds with the tokens hh, nn and ss (other text is kept).
std::string FormatSpan(const std::string& format, int seconds);

}  // namespace korvel::ui
