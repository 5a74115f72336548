#pragma once

#include <QDialog>
#include <QRect>
#include <array>

#include "relay/RelayServer.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;

namespace stationhub::relay {

class StationhubTray;

// Dialog units of a dialog font: a horizontal unit is a quarter of the font's
// average character width, a vertical unit an eighth of its height, so a
// layout given in them keeps its proportions with any font and at any scale.
class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);
  int x(int units) const { return (units * averageWidth_ + 2) / 4; }
  int y(int units) const { return (units * height_ + 4) / 8; }
  QRect rect(int left, int top, int width, int height) const {
    return QRect(x(left), y(top), x(width), y(height));
  }
  int averageWidth() const { return averageWidth_; }
  int height() const { return height_; }

 private:
  int averageWidth_;
  int height_;
};

// Stationhub's main window: the settings of stations 0 to 3 on four tabs,
// RUN, STOP, Test, Reboot and Exit, and the selected station's status lamp.
// It lives in the desktop's notification area: it starts hidden, a left click
// on the tray icon shows it, minimise and close hide it, and Exit (only while
// stopped) is the one way out. Every handler acts on the station of the
// selected tab. The window owns none of the relay's state; it edits the
// relay's settings table and calls its commands on the window thread.
class CStationhubDlg : public QDialog {
  Q_OBJECT
 public:
  // Object names of the controls, after the parts they play.
  static constexpr const char* kTabsName = "tabs";
  static constexpr const char* kAddressName = "address";
  static constexpr const char* kNtscName = "ntsc";
  static constexpr const char* kPalName = "pal";
  static constexpr const char* kIFrameName = "iFrameInterval";
  static constexpr const char* kQuantizationName = "quantization";
  static constexpr const char* kFrameRateName = "frameRate";
  static constexpr const char* kChannelNames[4] = {"ch0", "ch1", "ch2", "ch3"};
  static constexpr const char* kTestName = "test";
  static constexpr const char* kRebootName = "reboot";
  static constexpr const char* kUsedName = "used";
  static constexpr const char* kRunName = "run";
  static constexpr const char* kStopName = "stop";
  static constexpr const char* kExitName = "exit";
  static constexpr const char* kLampNotReadyName = "lampNotReady";  // black
  static constexpr const char* kLampReadyName = "lampReady";        // dark green
  static constexpr const char* kLampLinkedName = "lampLinked";      // bright green

  // `links` are the stations' hosted link controls (null where a station has
  // none); the window places them as its own controls and gives them back when
  // it goes. `trayAvailable` says whether the desktop has a notification area.
  CStationhubDlg(RelayServer& relay, std::array<QWidget*, kLinkedStations> links,
                 bool trayAvailable, QWidget* parent = nullptr);
  ~CStationhubDlg() override;

  // The program's start: the relay's start up to RUN, the tray icon, the
  // station on the first tab, then RUN. Returns false after "Failed to create
  // socket." was shown; the program then ends. Without a notification area
  // the window is shown at once, or the operator could never reach it.
  bool start();
  // SIGINT and SIGTERM: STOP when running, then Exit.
  void stopAndExit();

  int selectedStation() const;
  StationhubTray& tray() { return *tray_; }
  const DialogUnits& units() const { return units_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  // Until the operator first opens the window, requests to show it are dropped.
  void setVisible(bool visible) override;
  // Escape: as the close box (the relay must not end but through Exit).
  void reject() override;

 private:
  void buildControls();
  void showStation(int station);
  void setStationControlsEnabled(bool enabled);
  void applyRunState(bool running);
  void updateLamps();
  void showWindow();
  void hideWindow();
  // Changes the selected station's settings through `change`.
  template <typename Change>
  void editStation(Change&& change);

  // Handlers.
  void onRun();
  void onStop();
  void onTest();
  void onReboot();
  void onExit();
  void onUsedClicked();
  void onAddressEdited(const QString& text);

  RelayServer& relay_;
  std::array<QWidget*, kLinkedStations> links_;
  const bool trayAvailable_;
  const DialogUnits units_;
  StationhubTray* tray_;
  QTabWidget* tabs_ = nullptr;
  QLineEdit* address_ = nullptr;
  QRadioButton* ntsc_ = nullptr;
  QRadioButton* pal_ = nullptr;
  QComboBox* iFrameInterval_ = nullptr;
  QComboBox* quantization_ = nullptr;
  QComboBox* frameRate_ = nullptr;
  std::array<QCheckBox*, 4> channels_{};
  QCheckBox* used_ = nullptr;
  QPushButton* test_ = nullptr;
  QPushButton* reboot_ = nullptr;
  QPushButton* run_ = nullptr;
  QPushButton* stop_ = nullptr;
  QPushButton* exit_ = nullptr;
  // Not ready, ready, linked: one shown at a time, in the same place.
  std::array<QWidget*, 3> lamps_{};
  // Clear until the operator first opens the window; until then it stays hidden.
  bool shown_ = false;
  bool placed_ = false;
  bool exited_ = false;
};

}  // namespace stationhub::relay
