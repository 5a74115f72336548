#include "platform/qt/QtEventLoop.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>
#include <QObject>
#include <QThread>
#include <QTimerEvent>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/MessageBox.h"

namespace stationhub::platform {
namespace {

constexpr int kFirstMessageEventType = QEvent::User;
constexpr uint32_t kMaxMessage = QEvent::MaxUser - QEvent::User;

class MessageEvent : public QEvent {
 public:
  MessageEvent(uint32_t message, uintptr_t wParam, intptr_t lParam)
      : QEvent(static_cast<QEvent::Type>(kFirstMessageEventType + message)),
        message_(message),
        wParam_(wParam),
        lParam_(lParam) {}
  uint32_t message_;
  uintptr_t wParam_;
  intptr_t lParam_;
};

class QtWindow : public QObject, public Window {
 public:
  explicit QtWindow(WindowHandler& handler) : handler_(handler) {}
  ~QtWindow() override { QCoreApplication::removePostedEvents(this); }

  void post(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
    if (message > kMaxMessage) return;
    QCoreApplication::postEvent(this, new MessageEvent(message, wParam, lParam));
  }

  void removePosted(uint32_t message) override {
    if (message > kMaxMessage) return;
    QCoreApplication::removePostedEvents(this, kFirstMessageEventType + static_cast<int>(message));
  }

  bool setTimer(int timerId, std::chrono::milliseconds period) override {
    killTimer(timerId);
    // Coarse, like the platform's own window timers (which tick on the system
    // clock's 10-16 ms steps): Qt lets a tick move by up to 5% of the period so
    // that it lands on a round boundary of the monotonic clock, and so the
    // timers of all windows on this thread fire in one wake-up instead of one
    // each. The period holds on average (a 100 ms timer settles on the 100 ms
    // boundaries and then ticks every 100 ms). Qt keeps periods under 20 ms
    // precise, so the fan-out's 10 ms drain tick is unchanged.
    const int qtId = QObject::startTimer(period, Qt::CoarseTimer);
    if (qtId == 0) return false;
    timers_[qtId] = timerId;
    return true;
  }

  void killTimer(int timerId) override {
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second == timerId) {
        QObject::killTimer(it->first);
        timers_.erase(it);
        return;
      }
    }
  }

  uint32_t tickCount() const override { return steadyTickCount(); }

  static uint32_t steadyTickCount() {
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }

 protected:
  bool event(QEvent* e) override {
    const int type = e->type();
    if (type >= kFirstMessageEventType && type <= QEvent::MaxUser) {
      auto* m = static_cast<MessageEvent*>(e);
      handler_.onWindowMessage(m->message_, m->wParam_, m->lParam_);
      return true;
    }
    return QObject::event(e);
  }

  void timerEvent(QTimerEvent* e) override {
    auto it = timers_.find(e->timerId());
    if (it != timers_.end()) handler_.onWindowTimer(it->second);
  }

 private:
  WindowHandler& handler_;
  std::map<int, int> timers_;  // Qt timer id -> caller's timer id; window thread only.
};

}  // namespace

std::unique_ptr<Window> QtEventLoop::createWindow(WindowHandler& handler) {
  return std::make_unique<QtWindow>(handler);
}

uint32_t QtEventLoop::tickCount() const {
  return QtWindow::steadyTickCount();
}

namespace {

QtMessageHandler previousQtHandler = nullptr;

void withoutPlatformNotes(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (text.contains(QLatin1String("does not support propagateSizeHints"))) return;
  if (previousQtHandler != nullptr) {
    previousQtHandler(type, context, text);
  } else {
    const QByteArray line = qFormatLogMessage(type, context, text).toLocal8Bit();
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
  }
}

}  // namespace

void dropQtPlatformNotes() {
  static std::once_flag installed;
  std::call_once(installed,
                 [] { previousQtHandler = qInstallMessageHandler(withoutPlatformNotes); });
}

void installQtMessagePresenter() {
  dropQtPlatformNotes();
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (app == nullptr) return;
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return;
  setMessagePresenter([app](std::string_view text) {
    const QString message = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    auto show = [message] {
      QMessageBox::information(nullptr, QCoreApplication::applicationName(), message);
    };
    if (QThread::currentThread() == app->thread())
      show();
    else
      QMetaObject::invokeMethod(app, show, Qt::BlockingQueuedConnection);
  });
}

}  // namespace stationhub::platform
