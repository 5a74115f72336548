#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <chrono>
#include <thread>

#include "tools/stationhub/CStationhubDlg.h"

namespace stationhub::relay::testing {

// Runs the window thread's events until pred() holds or the timeout passes.
template <typename Pred>
bool pumpUntil(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The window's controls, found by name as an operator finds them by sight.
class WindowDriver {
 public:
  explicit WindowDriver(CStationhubDlg& window) : window_(window) {}

  template <typename T = QWidget>
  T* find(const char* name) const {
    return window_.findChild<T*>(QString::fromLatin1(name));
  }
  QTabBar* tabBar() const { return find<QTabWidget>(CStationhubDlg::kTabsName)->tabBar(); }
  QLineEdit* address() const { return find<QLineEdit>(CStationhubDlg::kAddressName); }
  QComboBox* combo(const char* name) const { return find<QComboBox>(name); }
  QAbstractButton* button(const char* name) const { return find<QAbstractButton>(name); }

  void clickTab(int index) {
    QTest::mouseClick(tabBar(), Qt::LeftButton, {}, tabBar()->tabRect(index).center());
  }
  void click(const char* name) { QTest::mouseClick(button(name), Qt::LeftButton); }
  // Replaces the address text as an operator does: select all, then type.
  void typeAddress(const QString& text) {
    QTest::keyClick(address(), Qt::Key_A, Qt::ControlModifier);
    if (text.isEmpty())
      QTest::keyClick(address(), Qt::Key_Backspace);
    else
      QTest::keyClicks(address(), text);
  }
  // The lamp shown: "lampNotReady", "lampReady" or "lampLinked"; empty when
  // not exactly one is.
  QString litLamp() const {
    QString lit;
    int count = 0;
    for (const char* name : {CStationhubDlg::kLampNotReadyName, CStationhubDlg::kLampReadyName,
                             CStationhubDlg::kLampLinkedName}) {
      if (!find(name)->isHidden()) {
        lit = QString::fromLatin1(name);
        ++count;
      }
    }
    return count == 1 ? lit : QString();
  }

 private:
  CStationhubDlg& window_;
};

}  // namespace stationhub::relay::testing
