/*
 * Rewrites every item's tooltip from its own text just before the list opens, so each popup shows
 * fresh descriptions.
 */
#include "port_combo_box.h"

#include "port_names.h"

PortComboBox::PortComboBox(QWidget* parent) : QComboBox(parent) {}

void PortComboBox::showPopup() {
    refresh_tooltips();
    QComboBox::showPopup();
}

void PortComboBox::refresh_tooltips() {
    for (int i = 0; i < count(); ++i)
        setItemData(i, port_description(itemText(i)), Qt::ToolTipRole);
}
