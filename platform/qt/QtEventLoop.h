#pragma once

#include "platform/EventLoop.h"

namespace stationhub::platform {

// The window thread on the Qt event loop of the thread that makes the windows
// (the main thread). Private messages are posted QEvents of a custom type per
// message id; timers are coarse QObject timers keeping the ids callers give
// them, so that the windows' timers share their wake-ups.
class QtEventLoop : public EventLoop {
 public:
  std::unique_ptr<Window> createWindow(WindowHandler& handler) override;
  uint32_t tickCount() const override;
};

// Routes showMessageBox() to a QMessageBox while a desktop session is up; from
// a worker thread the box is shown on the GUI thread and the caller waits.
// Without a QApplication or on the offscreen platform messages keep going to
// standard error. Installs dropQtPlatformNotes() as well.
void installQtMessagePresenter();

// Keeps Qt's notes that say nothing to a user off standard error: the
// offscreen platform's "This plugin does not support propagateSizeHints()",
// written for every window that has a minimum or maximum size, which would
// bury a program's own lines. Every other message goes on to the handler
// that was installed before. Once a process; later calls do nothing.
void dropQtPlatformNotes();

}  // namespace stationhub::platform
