#include "tools/stationhub/CStationhubDlg.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadialGradient>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/MessageBox.h"
#include "relay/StationSettingsEdit.h"
#include "tools/stationhub/StationhubTray.h"

namespace stationhub::relay {
namespace {

enum Lamp { kNotReady = 0, kReady = 1, kLinked = 2 };

// A round status lamp of one colour, drawn lit from the upper left with a
// dark rim, so that even the black lamp reads as a lamp and not a hole.
class StatusLamp : public QWidget {
 public:
  StatusLamp(QColor body, QColor light, QWidget* parent)
      : QWidget(parent), body_(body), light_(light) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal d = std::min(width(), height()) - 4.0;
    const QRectF disc((width() - d) / 2, (height() - d) / 2, d, d);
    QRadialGradient glow(disc.center() - QPointF(d * 0.18, d * 0.18), d * 0.65);
    glow.setColorAt(0.0, light_);
    glow.setColorAt(1.0, body_);
    p.setPen(QPen(QColor(0x30, 0x30, 0x30), std::max(1.0, d / 14)));
    p.setBrush(glow);
    p.drawEllipse(disc);
    // The glint that makes it look like glass.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 110));
    p.drawEllipse(QRectF(disc.left() + d * 0.22, disc.top() + d * 0.14, d * 0.32, d * 0.2));
  }

 private:
  QColor body_;
  QColor light_;
};

}  // namespace

DialogUnits::DialogUnits(const QFont& font) {
  // The average width is taken over the letters of the alphabet, rounded, as
  // dialog layouts have always measured it.
  const QFontMetrics metrics(font);
  const int alphabet = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  averageWidth_ = std::max(1, (alphabet / 26 + 1) / 2);
  height_ = std::max(1, metrics.height());
}

CStationhubDlg::CStationhubDlg(RelayServer& relay, std::array<QWidget*, kLinkedStations> links,
                               bool trayAvailable, QWidget* parent)
    : QDialog(parent),
      relay_(relay),
      links_(links),
      trayAvailable_(trayAvailable),
      units_(font()),
      tray_(new StationhubTray(this)) {
  setWindowTitle(QStringLiteral("Stationhub"));
  setWindowIcon(stationhubIcon());
  // Caption, system menu, minimise box; no maximise box and a fixed size.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  // Sizes and places are in dialog units of the desktop's own dialog font
  // (the window's font), so the layout follows the font and the screen's scale.
  setFixedSize(units_.x(275), units_.y(191));
  buildControls();
  connect(tray_, &StationhubTray::showRequested, this, &CStationhubDlg::showWindow);
  connect(tray_, &StationhubTray::exitRequested, this, &CStationhubDlg::onExit);
}

CStationhubDlg::~CStationhubDlg() {
  relay_.onLampTick = nullptr;
  // The link controls belong to the program's station hosts, not to the window.
  for (QWidget* link : links_)
    if (link != nullptr && link->parentWidget() == this) link->setParent(nullptr);
}

void CStationhubDlg::buildControls() {
  const DialogUnits& u = units_;
  auto place = [&](QWidget* w, const char* name, int x, int y, int width, int height) {
    if (name != nullptr) w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(u.rect(x, y, width, height));
    return w;
  };
  // A drop-down list's height in the template is that of its open list; shut,
  // it is as tall as the font needs.
  auto dropDown = [&](const char* name, int x, int y, int width) {
    auto* combo = new QComboBox(this);
    combo->setObjectName(QString::fromLatin1(name));
    combo->setMaxVisibleItems(8);
    return std::pair{combo, QRect(u.x(x), u.y(y), u.x(width), 0)};
  };
  auto fitDropDown = [&](std::pair<QComboBox*, QRect> d) {
    const int height = std::clamp(d.first->sizeHint().height(), u.y(12), u.y(15));
    d.first->setGeometry(d.second.x(), d.second.y(), d.second.width(), height);
    // The open list is as wide as its longest entry, so no text is cut there.
    QAbstractItemView* list = d.first->view();
    list->setMinimumWidth(std::max(d.second.width(), list->sizeHintForColumn(0) + u.x(8)));
    return d.first;
  };

  // Made in stacking order: the tab pane at the back, then the frames and
  // texts, then the controls that take the mouse. The controls are the
  // window's own, laid over the pane, not pages of the tab control.
  tabs_ = new QTabWidget(this);
  place(tabs_, kTabsName, 7, 7, 203, 177);
  for (int s = 0; s < kLinkedStations; ++s)
    tabs_->addTab(new QWidget, QStringLiteral("Station %1").arg(s));

  place(new QGroupBox(QStringLiteral("IP Address"), this), nullptr, 15, 49, 189, 31);
  place(new QGroupBox(QStringLiteral("Configurations"), this), nullptr, 15, 84, 189, 63);
  place(new QGroupBox(QStringLiteral("Channel Enable/Disable"), this), nullptr, 15, 150, 189, 27);
  place(new QLabel(QStringLiteral("STATUS:"), this), nullptr, 152, 31, 29, 8);
  place(new QLabel(QStringLiteral("Video Mode:"), this), nullptr, 23, 97, 41, 10);
  place(new QLabel(QStringLiteral("Frame Rate:"), this), nullptr, 23, 113, 41, 10);
  place(new QLabel(QStringLiteral("Quantization:"), this), nullptr, 22, 132, 47, 10);
  place(new QLabel(QStringLiteral("I-Frame Interval:"), this), nullptr, 112, 132, 56, 10);

  lamps_[kNotReady] = new StatusLamp(QColor(0x08, 0x08, 0x08), QColor(0x80, 0x80, 0x80), this);
  lamps_[kReady] = new StatusLamp(QColor(0x00, 0x55, 0x00), QColor(0x40, 0xa0, 0x40), this);
  lamps_[kLinked] = new StatusLamp(QColor(0x00, 0xd8, 0x00), QColor(0xc8, 0xff, 0xc8), this);
  place(lamps_[kNotReady], kLampNotReadyName, 181, 25, 20, 20);
  place(lamps_[kReady], kLampReadyName, 181, 25, 20, 20);
  place(lamps_[kLinked], kLampLinkedName, 181, 25, 20, 20);
  lamps_[kReady]->hide();
  lamps_[kLinked]->hide();

  used_ = new QCheckBox(QStringLiteral("Used"), this);
  place(used_, kUsedName, 27, 31, 47, 9);

  address_ = new QLineEdit(this);
  place(address_, kAddressName, 23, 60, 96, 13);
  address_->setMaxLength(kMaxAddressText);
  // An address or host name has no spaces; a space would split the word the
  // settings file is read back by and shift every field after it.
  address_->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[!-~]*")), address_));
  test_ = new QPushButton(QStringLiteral("Test"), this);
  place(test_, kTestName, 129, 60, 29, 15);
  reboot_ = new QPushButton(QStringLiteral("Reboot"), this);
  place(reboot_, kRebootName, 167, 60, 29, 15);

  ntsc_ = new QRadioButton(QStringLiteral("NTSC"), this);
  place(ntsc_, kNtscName, 71, 97, 43, 10);
  pal_ = new QRadioButton(QStringLiteral("PAL"), this);
  place(pal_, kPalName, 119, 97, 43, 10);

  auto frameRate = dropDown(kFrameRateName, 70, 113, 131);
  for (const char* text : kFrameRateTexts) frameRate.first->addItem(QString::fromLatin1(text));
  frameRate_ = fitDropDown(frameRate);
  auto quantization = dropDown(kQuantizationName, 70, 129, 30);
  for (int i = 0; i < kQuantizationEntries; ++i)
    quantization.first->addItem(QString::asprintf("%d", i + 4));
  quantization_ = fitDropDown(quantization);
  auto iFrame = dropDown(kIFrameName, 169, 129, 31);
  for (int i = 0; i < kIFrameEntries; ++i) iFrame.first->addItem(QString::asprintf(" %d", 8 << i));
  iFrameInterval_ = fitDropDown(iFrame);

  const int channelX[4] = {26, 72, 118, 164};
  for (int n = 0; n < 4; ++n) {
    channels_[n] = new QCheckBox(QStringLiteral("CH%1").arg(n), this);
    place(channels_[n], kChannelNames[n], channelX[n], 164, 30, 10);
  }

  run_ = new QPushButton(QStringLiteral("RUN"), this);
  place(run_, kRunName, 218, 7, 50, 20);
  stop_ = new QPushButton(QStringLiteral("STOP"), this);
  place(stop_, kStopName, 218, 32, 50, 20);
  exit_ = new QPushButton(QStringLiteral("Exit"), this);
  place(exit_, kExitName, 218, 57, 50, 20);
  exit_->setDefault(true);

  // The stations' link controls sit where the template puts them; at run
  // time each hides itself the first time it is drawn.
  const QRect linkPlaces[kLinkedStations] = {u.rect(215, 74, 25, 23), u.rect(223, 80, 25, 23),
                                             u.rect(231, 88, 25, 23), u.rect(236, 94, 25, 23)};
  for (int s = 0; s < kLinkedStations; ++s) {
    if (links_[s] == nullptr) continue;
    links_[s]->setParent(this);
    links_[s]->setGeometry(linkPlaces[s]);
    links_[s]->show();
  }

  // A tab click shows its station. So does a change of tab by keyboard: were
  // the controls left showing the previous station, the operator's next edit
  // would go to a station other than the one on the screen.
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    if (index >= 0) showStation(index);
  });
  connect(tabs_, &QTabWidget::tabBarClicked, this, [this](int index) {
    if (index >= 0) showStation(index);
  });

  // Handlers take what the operator did; setting the controls from a record
  // (showStation) raises none of these signals.
  connect(ntsc_, &QRadioButton::clicked, this,
          [this] { editStation([](StationSettings& s) { s.videoMode = 0; }); });
  connect(pal_, &QRadioButton::clicked, this,
          [this] { editStation([](StationSettings& s) { s.videoMode = 1; }); });
  for (int n = 0; n < 4; ++n) {
    connect(channels_[n], &QCheckBox::clicked, this, [this, n] {
      const int enable = channels_[n]->isChecked() ? 1 : 0;
      editStation([&](StationSettings& s) { s.channelEnable[n] = enable; });
    });
  }
  connect(frameRate_, &QComboBox::activated, this, [this](int index) {
    editStation([&](StationSettings& s) { s.frameRatePosition = index; });
  });
  connect(quantization_, &QComboBox::activated, this, [this](int index) {
    editStation([&](StationSettings& s) { s.quantizationPosition = index; });
  });
  connect(iFrameInterval_, &QComboBox::activated, this, [this](int index) {
    editStation([&](StationSettings& s) { s.iFramePosition = index; });
  });
  connect(address_, &QLineEdit::textEdited, this, &CStationhubDlg::onAddressEdited);
  connect(used_, &QCheckBox::clicked, this, &CStationhubDlg::onUsedClicked);
  connect(test_, &QPushButton::clicked, this, &CStationhubDlg::onTest);
  connect(reboot_, &QPushButton::clicked, this, &CStationhubDlg::onReboot);
  connect(run_, &QPushButton::clicked, this, &CStationhubDlg::onRun);
  connect(stop_, &QPushButton::clicked, this, &CStationhubDlg::onStop);
  connect(exit_, &QPushButton::clicked, this, &CStationhubDlg::onExit);
}

bool CStationhubDlg::start() {
  if (!relay_.start(/*pressRun=*/false)) return false;
  // The window hides instead of closing, and message boxes come and go while
  // it is hidden: the program ends by Exit alone.
  QApplication::setQuitOnLastWindowClosed(false);
  tray_->add();
  applyRunState(false);
  tabs_->setCurrentIndex(0);
  showStation(0);
  relay_.onLampTick = [this] { updateLamps(); };
  if (!trayAvailable_) showWindow();
  onRun();
  return true;
}

void CStationhubDlg::stopAndExit() {
  if (relay_.supervisor().isRunning()) onStop();
  onExit();
}

int CStationhubDlg::selectedStation() const {
  return std::max(0, tabs_->currentIndex());
}

template <typename Change>
void CStationhubDlg::editStation(Change&& change) {
  const int station = selectedStation();
  StationSettings settings = relay_.settings().get(station);
  change(settings);
  relay_.settings().set(station, settings);
}

void CStationhubDlg::showStation(int station) {
  const StationSettings s = relay_.settings().get(station);
  // A position outside a list (taken as read from the file) selects nothing.
  quantization_->setCurrentIndex(s.quantizationPosition);
  iFrameInterval_->setCurrentIndex(s.iFramePosition);
  frameRate_->setCurrentIndex(s.frameRatePosition);
  address_->setText(QString::fromLatin1(s.address));
  ntsc_->setChecked(s.videoMode == 0);
  pal_->setChecked(s.videoMode != 0);
  for (int n = 0; n < 4; ++n) channels_[n]->setChecked(s.channelEnable[n] != 0);
  used_->setChecked(s.used != 0);
  setStationControlsEnabled(s.used != 0 && !relay_.supervisor().isRunning());
  // The lamp follows at once rather than at the next tick.
  updateLamps();
}

void CStationhubDlg::setStationControlsEnabled(bool enabled) {
  QWidget* const controls[] = {address_,      ntsc_,        pal_,         iFrameInterval_,
                               quantization_, frameRate_,   channels_[0], channels_[1],
                               channels_[2],  channels_[3], test_,        reboot_};
  for (QWidget* w : controls) w->setEnabled(enabled);
}

void CStationhubDlg::applyRunState(bool running) {
  // Running: only the tabs and STOP. Stopped: "Used", RUN, Exit, and the
  // station controls of a used station.
  used_->setEnabled(!running);
  run_->setEnabled(!running);
  exit_->setEnabled(!running);
  tray_->setExitEnabled(!running);
  stop_->setEnabled(running);
  setStationControlsEnabled(!running && relay_.settings().get(selectedStation()).used != 0);
}

void CStationhubDlg::updateLamps() {
  const int station = selectedStation();
  const StationSupervisor& supervisor = relay_.supervisor();
  const int lit = supervisor.linked(station)  ? kLinked
                  : supervisor.ready(station) ? kReady
                                              : kNotReady;
  for (int i = 0; i < 3; ++i) lamps_[i]->setVisible(i == lit);
}

void CStationhubDlg::onRun() {
  applyRunState(true);
  relay_.run();
}

void CStationhubDlg::onStop() {
  applyRunState(false);
  relay_.stop();
}

void CStationhubDlg::onTest() {
  if (relay_.supervisor().isRunning()) return;
  const StationCommandResult result = relay_.test(selectedStation());
  if (!result.detail.empty()) std::fprintf(stderr, "stationhub: %s\n", result.detail.c_str());
  platform::showMessageBox(result.text);
}

void CStationhubDlg::onReboot() {
  if (relay_.supervisor().isRunning()) return;
  const StationCommandResult result = relay_.reboot(selectedStation());
  if (!result.detail.empty()) std::fprintf(stderr, "stationhub: %s\n", result.detail.c_str());
  platform::showMessageBox(result.text);
}

void CStationhubDlg::onExit() {
  // Exit is disabled while running; the tray menu's Exit follows it.
  if (exited_ || relay_.supervisor().isRunning()) return;
  exited_ = true;
  tray_->remove();
  relay_.onLampTick = nullptr;
  relay_.exit();
  QDialog::hide();
  QCoreApplication::quit();
}

void CStationhubDlg::onUsedClicked() {
  const bool used = used_->isChecked();
  setStationControlsEnabled(used);
  editStation([&](StationSettings& s) { s.used = used ? 1 : 0; });
}

void CStationhubDlg::onAddressEdited(const QString& text) {
  const QByteArray bytes = text.toLatin1().left(kMaxAddressText);
  editStation([&](StationSettings& s) {
    // An empty address would leave an empty line in the settings file, which
    // is read back as a missing word: every later field would shift. An
    // emptied edit therefore stands for the address of no server.
    if (bytes.isEmpty()) {
      std::strcpy(s.address, StationSettings{}.address);
      return;
    }
    std::memcpy(s.address, bytes.constData(), static_cast<size_t>(bytes.size()));
    s.address[bytes.size()] = '\0';
  });
}

void CStationhubDlg::showWindow() {
  shown_ = true;
  if (!placed_) {
    placed_ = true;
    if (const QScreen* screen = QGuiApplication::primaryScreen())
      move(screen->availableGeometry().center() - rect().center());
  }
  showNormal();
  raise();
  activateWindow();
}

void CStationhubDlg::hideWindow() {
  // Without a notification area a hidden window could never be reached
  // again: it goes to the task bar instead.
  if (trayAvailable_)
    hide();
  else
    showMinimized();
}

void CStationhubDlg::setVisible(bool visible) {
  if (visible && !shown_) return;
  QDialog::setVisible(visible);
}

void CStationhubDlg::closeEvent(QCloseEvent* event) {
  event->ignore();
  hideWindow();
}

void CStationhubDlg::reject() {
  hideWindow();
}

void CStationhubDlg::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange) return;
  // Changing the state from inside its own notice is left to the next turn
  // of the event loop.
  if ((windowState() & Qt::WindowMinimized) && trayAvailable_) {
    QTimer::singleShot(0, this, [this] {
      setWindowState(windowState() & ~Qt::WindowMinimized);
      hide();
    });
  } else if (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) {
    QTimer::singleShot(0, this, [this] { showNormal(); });
  }
}

}  // namespace stationhub::relay
