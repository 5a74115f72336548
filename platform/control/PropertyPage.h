#pragma once

#include <QWidget>
#include <memory>
#include <vector>

#include "platform/control/Control.h"

class QFormLayout;

namespace stationhub::control {

struct PropertyPageClass;

// A property page: a QWidget with a caption for one control. With
// listProperties it is a general page: it lists the control's readable
// properties (reading each one, which for some controls costs an exchange with
// a device), offers the value lists as choices, and writes a value back when it
// is edited. Without, it is a page with no fields of its own, for a class to
// fill or to leave as it is.
class PropertyPage : public QWidget {
 public:
  PropertyPage(Control& control, QString caption, QWidget* parent = nullptr,
               bool listProperties = true);

  Control& control() const { return control_; }
  QString caption() const { return caption_; }
  // Reads every property again (after the control changed them).
  void refresh();

 private:
  void build();

  Control& control_;
  QString caption_;
  QFormLayout* form_ = nullptr;
};

// Makes the pages listed for the control's class, in order (none for a
// control not made by the module loader). The caller owns them: with a parent
// given, release them to it or destroy them before it.
std::vector<std::unique_ptr<QWidget>> createPropertyPages(Control& control,
                                                          QWidget* parent = nullptr);

}  // namespace stationhub::control
