#include "web_link_label.h"

#include <QAccessibleWidget>
#include <QDesktopServices>
#include <QFocusEvent>
#include <QPainter>
#include <QPen>

namespace {

class WebLinkAccessible : public QAccessibleWidget {
public:
    explicit WebLinkAccessible(WebLinkLabel* label) : QAccessibleWidget(label, QAccessible::Link) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name || t == QAccessible::Value)
            return label()->url().toString();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.linked = true;
        return state;
    }
    QStringList actionNames() const override {
        return QStringList(pressAction()) + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override {
        // As a click on the link: the browser opens the maker's address.
        if (name == pressAction())
            QDesktopServices::openUrl(label()->url());
        else
            QAccessibleWidget::doAction(name);
    }

private:
    WebLinkLabel* label() const { return static_cast<WebLinkLabel*>(widget()); }
};

QAccessibleInterface* web_link_accessible_factory(const QString&, QObject* object) {
    if (auto* label = qobject_cast<WebLinkLabel*>(object))
        return new WebLinkAccessible(label);
    return nullptr;
}

} // namespace

WebLinkLabel::WebLinkLabel(const QUrl& url, QWidget* parent) : QLabel(parent), url_(url) {
    static const bool installed = (QAccessible::installFactory(&web_link_accessible_factory), true);
    Q_UNUSED(installed);
    const QString address = url.toString().toHtmlEscaped();
    setText(QStringLiteral("<a href=\"%1\">%1</a>").arg(address));
    setTextFormat(Qt::RichText);
    setOpenExternalLinks(true);
    setTextInteractionFlags(Qt::TextBrowserInteraction);
}

void WebLinkLabel::lay_out_again() {
    const QString link = text();
    clear();
    setText(link);
    if (hasFocus())
        highlight_link();
}

void WebLinkLabel::highlight_link() {
    if (hasSelectedText())
        return;
    // From the start of the text the one link lies ahead: the label's walk
    // finds it and stays, where from past it the walk would move the focus
    // on to the next widget.
    setSelection(0, 0);
    QLabel::focusNextPrevChild(true);
}

void WebLinkLabel::focusInEvent(QFocusEvent* event) {
    QLabel::focusInEvent(event);
    // The label's one link takes the focus with it, highlighted, so that
    // Return opens it: a label left to itself waits for a second Tab.
    highlight_link();
}

bool WebLinkLabel::focusNextPrevChild(bool next) {
    // On from the one link, never round it again: the label's own walk
    // through its links finds the same link before it on every Shift+Tab.
    return QWidget::focusNextPrevChild(next);
}

void WebLinkLabel::paintEvent(QPaintEvent* event) {
    QLabel::paintEvent(event);
    if (!hasFocus())
        return;
    QPainter painter(this);
    const int pen = 2;
    painter.setPen(QPen(palette().highlight().color(), pen));
    painter.drawRect(rect().adjusted(pen / 2, pen / 2, -(pen + 1) / 2, -(pen + 1) / 2));
}
