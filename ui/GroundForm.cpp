// The themed base form and the panel alignment it is built from.
#include "ui/GroundForm.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QVariant>
#include <QWindow>
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "objects/U_ThreadDialogs.h"
#include "ui/DialogLook.h"

namespace korvel::ui {

namespace {
// Fixed sizes of the OK and Cancel buttons and of the strip that holds them. The strip height also
// sets the buttons panel height in ApplyConfiguration.
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;
constexpr int kButtonsGroundHeight = 39;
constexpr int kButtonsGroundWidth = 209;

TAlign AlignOf(QWidget* w) {
  QVariant v = w->property("korvelAlign");
  // A widget without the alignment property counts as alNone, and AlignControls never moves it.
  return v.isValid() ? static_cast<TAlign>(v.toInt()) : TAlign::alNone;
}
}  // namespace

void SetAlign(QWidget* widget, TAlign align) { widget->setProperty("korvelAlign", static_cast<int>(align)); }

// Lays children out as docked panels: all top ones first, then bottom, left, right and client,
// each group in creation order. Each docked panel takes a strip of the remaining rectangle and
// shrinks it, and client widgets fill the rest. On a 320x160 area, a 25-high top panel gets
// (0,0,320,25) and the rest starts at y 25. Every child widget is then laid out recursively.
void AlignControls(QWidget* parent) {
  QRect r = parent->contentsRect();
  QList<QWidget*> children;
  for (QObject* o : parent->children())
    if (auto* w = qobject_cast<QWidget*>(o); w && !w->isWindow()) children << w;
  auto place = [&](TAlign which) {
    for (QWidget* w : children) {
      if (w->isHidden() || AlignOf(w) != which) continue;
      // Aligned panels keep their own thickness even when the room is short.
      int h = w->height();
      int wd = w->width();
      switch (which) {
        case TAlign::alTop: w->setGeometry(r.left(), r.top(), std::max(0, r.width()), h); r.setTop(r.top() + h); break;
        case TAlign::alBottom: w->setGeometry(r.left(), r.bottom() + 1 - h, std::max(0, r.width()), h); r.setBottom(r.bottom() - h); break;
        case TAlign::alLeft: w->setGeometry(r.left(), r.top(), wd, std::max(0, r.height())); r.setLeft(r.left() + wd); break;
        case TAlign::alRight: w->setGeometry(r.right() + 1 - wd, r.top(), wd, std::max(0, r.height())); r.setRight(r.right() - wd); break;
        case TAlign::alClient: w->setGeometry(r.left(), r.top(), std::max(0, r.width()), std::max(0, r.height())); break;
        default: break;
      }
    }
  };
  for (TAlign a : {TAlign::alTop, TAlign::alBottom, TAlign::alLeft, TAlign::alRight, TAlign::alClient}) place(a);
  for (QWidget* w : children) AlignControls(w);
}

TPanel::TPanel(QWidget* parent, const char* name, TAlign align, int size) : QFrame(parent) {
  setObjectName(name);
  setFrameShape(QFrame::NoFrame);
  SetAlign(this, align);
  // The size is the panel's thickness across its alignment. The other dimension is a placeholder
  // that AlignControls replaces.
  if (align == TAlign::alLeft || align == TAlign::alRight) resize(size, 10);
  else resize(10, size);
}

void TPanel::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  // Each resize lays out the panel's own children again, then runs OnResize if it is set.
  AlignControls(this);
  if (OnResize) OnResize();
}

// Replaces h, n and s (either case) with hours, minutes and seconds, two-digit when the letter is
// doubled; other characters are copied. For 3725 seconds, "hh:nn:ss" gives "01:02:05" and "n"
// gives "2". Hours do not wrap at 24.
std::string FormatSpan(const std::string& format, int seconds) {
  int h = seconds / 3600, n = seconds / 60 % 60, s = seconds % 60;
  std::string out;
  for (size_t i = 0; i < format.size();) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(format[i])));
    bool twice = i + 1 < format.size() && std::tolower(static_cast<unsigned char>(format[i + 1])) == c;
    int value = c == 'h' ? h : c == 'n' ? n : c == 's' ? s : -1;
    if (value < 0) {
      out += format[i++];
      continue;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, twice ? "%02d" : "%d", value);
    out += buf;
    i += twice ? 2 : 1;
  }
  return out;
}

TfmGround::TfmGround(QWidget* parent, int timeout, const TDialogsConfigurator* configurator)
    : QDialog(parent) {
  setObjectName("fmGround");
  setWindowTitle("Ground form");
  // Bottom panels are listed from the bottom edge upwards.
  pnlTopBorder = new TPanel(this, "pnlTopBorder", TAlign::alTop, 25);
  pnlTop = new TPanel(this, "pnlTop", TAlign::alTop, 33);
  pnlTopPanelLeftBorder = new TPanel(pnlTop, "pnlTopPanelLeftBorder", TAlign::alLeft, 25);
  pnlTopPanelRightBorder = new TPanel(pnlTop, "pnlTopPanelRightBorder", TAlign::alRight, 25);
  lbTopCaption = new QLabel("Form caption", pnlTop);
  lbTopCaption->setObjectName("lbTopCaption");
  lbTopCaption->setAlignment(Qt::AlignCenter);
  lbTopCaption->setTextFormat(Qt::PlainText);
  SetAlign(lbTopCaption, TAlign::alClient);
  pnlBottomBorder = new TPanel(this, "pnlBottomBorder", TAlign::alBottom, 25);
  pnlButtons = new TPanel(this, "pnlButtons", TAlign::alBottom, 56);
  pnlBottomLeftBorder = new TPanel(pnlButtons, "pnlBottomLeftBorder", TAlign::alLeft, 25);
  pnlBottomRightBorder = new TPanel(pnlButtons, "pnlBottomRightBorder", TAlign::alRight, 25);
  pnlBottomCenter = new TPanel(pnlButtons, "pnlBottomCenter", TAlign::alClient, 0);
  pnlBottomCenterTop = new TPanel(pnlBottomCenter, "pnlBottomCenterTop", TAlign::alTop, 17);
  pnlBottomCenterCenter = new TPanel(pnlBottomCenter, "pnlBottomCenterCenter", TAlign::alClient, 0);
  pnlButtonsGround = new TPanel(pnlBottomCenterCenter, "pnlButtonsGround", TAlign::alRight, kButtonsGroundWidth);
  pnlButtonsGround->resize(kButtonsGroundWidth, kButtonsGroundHeight);
  btnOk = new QPushButton("Ok", pnlButtonsGround);
  btnOk->setObjectName("btnOk");
  btnCancel = new QPushButton("Cancel", pnlButtonsGround);
  btnCancel->setObjectName("btnCancel");
  for (QPushButton* b : {btnOk, btnCancel}) {
    b->resize(kButtonWidth, kButtonHeight);
    // No button takes Enter through focus. The click handler closes the form with a result chosen
    // by which button was clicked.
    b->setAutoDefault(false);
    connect(b, &QPushButton::clicked, this, [this, b] { CloseClick(b); });
  }
  btnOk->setDefault(true);
  pnlCenter = new TPanel(this, "pnlCenter", TAlign::alClient, 0);
  pnlCenterLeftBorder = new TPanel(pnlCenter, "pnlCenterLeftBorder", TAlign::alLeft, 25);
  pnlCenterRightBorder = new TPanel(pnlCenter, "pnlCenterRightBorder", TAlign::alRight, 25);
  pnlCenterCenter = new TPanel(pnlCenter, "pnlCenterCenter", TAlign::alClient, 0);
  SetBackground(pnlTopBorder, 0x808000);  // teal until the configuration says otherwise
  SetBackground(pnlTop, 0x808000);
  SetBackground(pnlCenter, clWhite);
  Timer = new QTimer(this);
  Timer->setInterval(1000);
  connect(Timer, &QTimer::timeout, this, [this] { UpdateTimeout(); });
  // The header and its caption label are watched so that a press on them drags the frameless
  // window.
  pnlTop->installEventFilter(this);
  lbTopCaption->installEventFilter(this);
  Now = [] { return std::chrono::steady_clock::now(); };
  OnShow = [this] { FormShow(); };

  // The owner's configuration when it has one, else the global one.
  DialogTrace(false, std::string("TfmGround.DialogsConfigurator: using ") + (configurator ? "PARENT" : "GLOBAL"));
  FSettings = (configurator ? *configurator : GlobalDialogsConfigurator()).Settings();
  ApplyConfiguration();

  FResizable = false;
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  ApplyControlLook(btnOk);
  ApplyControlLook(btnCancel);
  // A timeout of 0 means no countdown, and longer ones are capped at one hour.
  FTimeout = std::clamp(timeout, 0, 3600);
  resize(320, 160);
  AlignControls(this);
}

void TfmGround::ApplyConfiguration() {
  const TDialogsSettings& s = FSettings;
  SetBackground(pnlTop, s.HeaderColor);
  ApplyFontLook(s.HeaderFont, lbTopCaption);
  // The border panels show only when BorderLineVisible is set. The header's top and side borders
  // also need their own flags.
  const bool blv = s.BorderLineVisible;
  for (TPanel* p : {pnlCenterLeftBorder, pnlCenterRightBorder, pnlBottomLeftBorder, pnlBottomRightBorder,
                    pnlBottomBorder})
    p->setVisible(blv);
  pnlTopBorder->setVisible(blv && s.HeaderTopBorderVisible);
  pnlTopPanelLeftBorder->setVisible(blv && s.HeaderSideBorderVisible);
  pnlTopPanelRightBorder->setVisible(blv && s.HeaderSideBorderVisible);
  if (blv) {
    for (TPanel* p : {pnlCenterLeftBorder, pnlCenterRightBorder, pnlBottomLeftBorder, pnlBottomRightBorder,
                      pnlTopPanelLeftBorder, pnlTopPanelRightBorder})
      p->resize(s.BorderLineWidth, p->height());
    for (TPanel* p : {pnlTopBorder, pnlBottomBorder}) p->resize(p->width(), s.BorderLineWidth);
    for (TPanel* p : {pnlCenterLeftBorder, pnlCenterRightBorder, pnlBottomLeftBorder, pnlBottomRightBorder,
                      pnlTopPanelLeftBorder, pnlTopPanelRightBorder, pnlTopBorder, pnlBottomBorder})
      SetBackground(p, s.BorderLineColor);
  }
  pnlBottomCenterTop->setVisible(s.BottomLineVisible);
  if (s.BottomLineVisible) {
    SetBackground(pnlBottomCenterTop, s.BottomLineColor);
    pnlBottomCenterTop->resize(pnlBottomCenterTop->width(), s.BottomLineWidth);
  }
  // The buttons panel height is the separator line's height plus the 39-high strip. A shown line
  // of width 1 gives 40; a hidden line gives 39.
  pnlButtons->resize(pnlButtons->width(),
                     (pnlBottomCenterTop->isHidden() ? 0 : pnlBottomCenterTop->height()) + kButtonsGroundHeight);
  SetBackground(pnlButtonsGround, s.Color);
  SetBackground(pnlBottomCenterCenter, s.Color);
  AlignControls(this);
}

void TfmGround::ApplyControlLook(QWidget* control) {
  // A button gets the up-state font and the three-state sheet, and the search does not go inside
  // it. A panel gets the form colour. The search visits every child widget, last child first.
  if (auto* b = qobject_cast<QPushButton*>(control)) {
    ApplyFontLook(FSettings.UpState.Font, b);
    b->setStyleSheet(ButtonStyleSheet(b->objectName(), FSettings));
    return;
  }
  if (auto* p = dynamic_cast<TPanel*>(control)) SetBackground(p, FSettings.Color);
  const QObjectList& kids = control->children();
  for (auto it = kids.rbegin(); it != kids.rend(); ++it)
    if (auto* w = qobject_cast<QWidget*>(*it)) ApplyControlLook(w);
}

void TfmGround::SetCaption(const std::string& text) {
  setWindowTitle(ToQString(text));
  lbTopCaption->setText(ToQString(text));
  // An empty caption hides the header and shows the top border in its place. With a caption, the
  // top border follows HeaderTopBorderVisible.
  pnlTop->setVisible(!text.empty());
  pnlTopBorder->setVisible(pnlTop->isHidden() || FSettings.HeaderTopBorderVisible);
  AlignControls(this);
}

void TfmGround::EmbedFrame(QWidget* frame, bool autoSize) {
  FFrame = frame;
  // The frame moves into the centre panel with no alignment, so it keeps its own size until
  // SizeToFrame makes it fill the panel. An auto-sized form cannot be maximised from the header.
  frame->setParent(pnlCenterCenter);
  SetAlign(frame, TAlign::alNone);
  FResizable = !autoSize;
  FAutoSizeToFrame = autoSize;
  ApplyControlLook(frame);
  frame->show();
}

void TfmGround::SetClientSize(int width, int height) {
  resize(std::max(width, 0), std::max(height, 0));
  AlignControls(this);
}

void TfmGround::SizeToFrame() {
  if (!FFrame || !FAutoSizeToFrame) return;
  // The frame may first set its own size through UpdateLayout. The form then adds the heights of
  // the shown header, buttons and borders, and two border widths across. A 320-high frame with a
  // 33 header, 40 buttons and hidden borders gives a height of 393.
  if (auto* f = dynamic_cast<IDialogFrame*>(FFrame)) f->UpdateLayout();
  int h = FFrame->height();
  for (QWidget* p : {pnlTop, pnlButtons, pnlBottomBorder, pnlTopBorder})
    if (!p->isHidden()) h += p->height();
  SetAlign(FFrame, TAlign::alClient);
  SetClientSize(FFrame->width() + 2 * FSettings.BorderLineWidth, h);
}

void TfmGround::LayoutButtons(bool centered) {
  const int interval = FSettings.ButtonsHInterval;
  const int blw = FSettings.BorderLineWidth;
  // With a countdown, Cancel widens by 30% to fit the remaining time: 75 becomes 97.
  if (FTimeout > 0) btnCancel->resize(static_cast<int>(btnCancel->width() * 1.3), btnCancel->height());
  const bool okVisible = !btnOk->isHidden(), cancelVisible = !btnCancel->isHidden();
  int buttonsWidth = (okVisible ? btnOk->width() : 0) + (cancelVisible ? btnCancel->width() : 0) +
                     (okVisible && cancelVisible ? interval : 0);
  // With both buttons shown, interval 10 and a countdown, the buttons take 75 + 97 + 10 = 182, and
  // the strip takes 202. The form widens to fit the strip and borders but never narrows.
  int groundWidth = buttonsWidth + 2 * interval;
  SetClientSize(std::max(2 * blw + groundWidth, width()), height());
  if (centered) {
    SetAlign(pnlButtonsGround, TAlign::alClient);
    // When centred, the strip fills the client area, and its width is taken as the form width less
    // both borders.
    groundWidth = width() - 2 * blw;
  } else {
    SetAlign(pnlButtonsGround, TAlign::alRight);
    pnlButtonsGround->resize(groundWidth, pnlButtonsGround->height());
  }
  AlignControls(this);
  // The buttons are centred vertically, (39 - 25) / 2 = 7, and horizontally as a group. When OK is
  // hidden, Cancel takes OK's place.
  const int top = std::max(0, (pnlButtonsGround->height() - kButtonHeight) / 2);
  const int okLeft = static_cast<int>((groundWidth - buttonsWidth) * 0.5);
  btnOk->move(okLeft, top);
  if (cancelVisible) btnCancel->move(okLeft + (okVisible ? btnOk->width() + interval : 0), top);
}

void TfmGround::FormShow() {
  // The plain Cancel caption is saved so that each tick rebuilds the text from it instead of
  // appending to it.
  if (FTimeout <= 0) return;
  FCancelCaption = btnCancel->text();
  FStartTime = Now();
  Timer->start();
  UpdateTimeout();
}

void TfmGround::UpdateTimeout() {
  // Elapsed time is truncated to whole seconds, so a 30-second timeout first shows 30 left. Once
  // the full time has passed, the timer stops and the form closes with mrAbort.
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Now() - FStartTime).count();
  if (elapsed < FTimeout) {
    int remaining = FTimeout - static_cast<int>(elapsed);
    if (!ButtonTimeoutFormat.empty())
      btnCancel->setText(FCancelCaption + " " + ToQString(FormatSpan(ButtonTimeoutFormat, remaining)));
    if (!CaptionTimeoutFormat.empty())
      lbTopCaption->setText(windowTitle() + ToQString(FormatSpan(CaptionTimeoutFormat, remaining)));
    return;
  }
  Timer->stop();
  done(mrAbort);
}

void TfmGround::CloseClick(QPushButton* button) { done(button == btnOk ? mrOk : mrCancel); }

// Escape goes through reject, so it closes the form with mrCancel, like the Cancel button.
void TfmGround::reject() { done(mrCancel); }

void TfmGround::setVisible(bool visible) {
  // Only the first show of a hidden form sizes it to its frame, centres the buttons and centres
  // the form on its screen, all before Qt shows it.
  if (visible && !isVisible()) {
    if (FFrame) {
      SizeToFrame();
      LayoutButtons(true);
    }
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (s) move(s->availableGeometry().center() - QPoint(width() / 2, height() / 2));
  }
  QDialog::setVisible(visible);
}

void TfmGround::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (OnShow) OnShow();
  // Raising is skipped on the offscreen platform. Activation is skipped when the form is set to
  // show without taking focus.
  if (QGuiApplication::platformName() != "offscreen") raise();
  if (!testAttribute(Qt::WA_ShowWithoutActivating) && !(windowFlags() & Qt::WindowDoesNotAcceptFocus)) activateWindow();
}

void TfmGround::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  AlignControls(this);
}

bool TfmGround::eventFilter(QObject* watched, QEvent* event) {
  if (watched == pnlTop || watched == lbTopCaption) {
    if (event->type() == QEvent::MouseButtonPress) {
      // The header drags the window.
      if (windowHandle()) windowHandle()->startSystemMove();
      return true;
    }
    // A double click on the header toggles maximised only when the form is resizable, that is,
    // when its frame is not auto-sized.
    if (event->type() == QEvent::MouseButtonDblClick && FResizable) {
      setWindowState(windowState() ^ Qt::WindowMaximized);
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace korvel::ui
