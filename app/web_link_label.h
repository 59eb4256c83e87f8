#pragma once

#include <QLabel>
#include <QUrl>

// The maker's web address as a link: one Tab stop, where a label's link
// takes two (the label, then its link) with nothing shown on the first,
// the link's own highlight and a frame while it has the focus, and the
// role of a link to assistive technology, with pressing as its action.
class WebLinkLabel : public QLabel {
    Q_OBJECT

public:
    explicit WebLinkLabel(const QUrl& url, QWidget* parent = nullptr);

    QUrl url() const { return url_; }

protected:
    void focusInEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QUrl url_;
};
