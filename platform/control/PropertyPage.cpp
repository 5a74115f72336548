/*
 * Builds a Qt form of a control's properties from its dispatch table, and turns a class's page
 * list into widgets. Each field's object name is its property's name, which is how refresh finds
 * it again. Edits go straight back through Control::setProperty.
 */
#include "platform/control/PropertyPage.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>

#include "platform/control/ControlModule.h"

namespace stationhub::control {

PropertyPage::PropertyPage(Control& control, QString caption, QWidget* parent, bool listProperties)
    : QWidget(parent), control_(control), caption_(std::move(caption)) {
  setWindowTitle(caption_);
  form_ = new QFormLayout(this);
  if (listProperties) build();
}

void PropertyPage::build() {
  for (const DispatchEntry& e : control_.dispatchTable()) {
    // Methods, properties without a getter and Address values get no field.
    if (e.kind != MemberKind::Property || e.get == nullptr || e.type == ValueType::Address)
      continue;
    const DispId id = e.id;
    const QString label = QString::fromUtf8(e.name);
    std::vector<ValueChoice> choices = control_.valueList(id);
    // A value list becomes a combo box only for a property that can be set; otherwise the property
    // shows as text, read-only when there is no setter.
    if (!choices.empty() && e.set != nullptr) {
      auto* combo = new QComboBox(this);
      combo->setObjectName(label);
      for (const ValueChoice& c : choices)
        combo->addItem(QString::fromStdString(c.text),
                       QVariant::fromValue<qlonglong>(c.value.integer()));
      // activated fires only on a user's choice, not on setCurrentIndex, so refresh writes nothing
      // back; each item's data is the choice's integer, boxed again with the property's type.
      connect(combo, &QComboBox::activated, this, [this, combo, id, type = e.type](int index) {
        control_.setProperty(id, Value::ofInteger(type, combo->itemData(index).toLongLong()));
      });
      form_->addRow(label, combo);
    } else {
      auto* edit = new QLineEdit(this);
      edit->setObjectName(label);
      edit->setReadOnly(e.set == nullptr);
      // editingFinished fires on Return or loss of focus, not on setText, and sends the text as a
      // String value.
      connect(edit, &QLineEdit::editingFinished, this, [this, edit, id] {
        control_.setProperty(id, Value::ofString(edit->text().toStdString()));
      });
      form_->addRow(label, edit);
    }
  }
  refresh();
}

void PropertyPage::refresh() {
  for (const DispatchEntry& e : control_.dispatchTable()) {
    const QString label = QString::fromUtf8(e.name);
    if (auto* combo = findChild<QComboBox*>(label)) {
      Value v;
      if (control_.getProperty(e.id, v) == CallStatus::Ok) {
        // A value missing from the list gives index -1, which leaves the combo with no selection.
        const int index = combo->findData(QVariant::fromValue<qlonglong>(v.integer()));
        combo->setCurrentIndex(index);
      }
    } else if (auto* edit = findChild<QLineEdit*>(label)) {
      Value v;
      if (control_.getProperty(e.id, v) == CallStatus::Ok) {
        const auto text = control_.displayText(e.id);
        // The control's own display text, when it offers one, is used in place of the value's
        // generic text.
        edit->setText(QString::fromStdString(text ? *text : v.toText()));
      }
    }
  }
}

std::vector<std::unique_ptr<QWidget>> createPropertyPages(Control& control, QWidget* parent) {
  std::vector<std::unique_ptr<QWidget>> pages;
  const ControlClass* cls = control.controlClass();
  if (cls == nullptr) return pages;
  for (uint32_t i = 0; i < cls->pageCount; ++i) {
    const PropertyPageClass& page = cls->pages[i];
    // A page class without a factory becomes a general page that lists the properties under its
    // caption; a factory that returns null adds no page.
    QWidget* w = page.create != nullptr
                     ? page.create(control, parent)
                     : new PropertyPage(control, QString::fromUtf8(page.caption), parent);
    if (w != nullptr) pages.emplace_back(w);
  }
  return pages;
}

}  // namespace stationhub::control
