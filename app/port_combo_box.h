#pragma once

#include <QComboBox>

// The COM names, each with a tooltip that names the device it opens and
// whether that device is there. Adapters come and go while the window is
// open, so the tooltips are looked at again each time the list opens.
class PortComboBox : public QComboBox {
    Q_OBJECT

public:
    explicit PortComboBox(QWidget* parent = nullptr);

    void showPopup() override;
    void refresh_tooltips();
};
