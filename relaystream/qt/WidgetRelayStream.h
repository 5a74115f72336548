#pragma once

#include <QWidget>
#include <memory>

#include "media/qt/VideoWidget.h"
#include "platform/PeriodicTimer.h"
#include "relaystream/RelayStream.h"

namespace stationhub::relaystream {

// A control widget's relay stream: the widget as the sink's owner (its
// visibility gates decoding, its VideoWidget child shows the picture) and the
// stream built on it, in the order they must be made and destroyed.
class WidgetRelayStream {
 public:
  WidgetRelayStream(QWidget& control, platform::EventLoop& loop,
                    std::unique_ptr<platform::RepeatingTimer> timer = nullptr)
      : owner_(control), stream_(loop, owner_, std::move(timer)) {}
  WidgetRelayStream(const WidgetRelayStream&) = delete;
  WidgetRelayStream& operator=(const WidgetRelayStream&) = delete;

  RelayStream& stream() { return stream_; }
  const RelayStream& stream() const { return stream_; }
  media::VideoWidget* videoWidget() const { return owner_.videoWidget(); }

 private:
  media::WidgetMediaOwner owner_;
  RelayStream stream_;
};

}  // namespace stationhub::relaystream
