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
    // Lays the link out afresh, in the palette's colours now in force (a
    // label keeps the link colour it laid the link out with), the link
    // still highlighted if it has the focus.
    void lay_out_again();

protected:
    void focusInEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void highlight_link();

    QUrl url_;
};
