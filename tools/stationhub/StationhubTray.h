#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace stationhub::relay {

// The tip of Stationhub's icon in the notification area.
inline constexpr const char* kTrayTip = "Stationhub [Halvorn Co., Ltd]";

// The program icon: a hub joined to four stations, drawn for the sizes a
// desktop asks for (window caption, task switcher, notification area).
QIcon stationhubIcon();

// Stationhub's icon in the desktop's notification area: a left click asks for
// the window; its menu offers Show and Exit, Exit enabled only while the
// window's Exit button is.
class StationhubTray : public QObject {
  Q_OBJECT
 public:
  explicit StationhubTray(QObject* parent = nullptr);
  ~StationhubTray() override;

  // Whether the desktop has a notification area to put the icon in.
  static bool available();

  void add();
  void remove();
  void setExitEnabled(bool enabled);

  QSystemTrayIcon& icon() { return *icon_; }
  QAction& showAction() { return *showAction_; }
  QAction& exitAction() { return *exitAction_; }

 signals:
  void showRequested();
  void exitRequested();

 private:
  QSystemTrayIcon* icon_;  // Owned through the QObject tree.
  std::unique_ptr<QMenu> menu_;
  QAction* showAction_;
  QAction* exitAction_;
};

}  // namespace stationhub::relay
