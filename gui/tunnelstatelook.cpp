/*
 * Gives each tunnel state its look: a background colour, a dot icon, a tray icon with an error
 * badge, and coloured HTML text. The dot is derived from the background colour, so a change there
 * alters both. The HTML uses its own colours.
 */
#include "tunnelstatelook.h"

#include <QPainter>
#include <QPixmap>

namespace {

const QColor startingColor(255, 233, 113);
const QColor runningColor(113, 255, 129);
const QColor errorColor(255, 150, 140);

} // namespace

QColor tunnelStateColor(ProfileTunnel::State state)
{
    switch (state) {
    case ProfileTunnel::State::Starting:
        return startingColor;
    case ProfileTunnel::State::Running:
        return runningColor;
    case ProfileTunnel::State::Error:
        return errorColor;
    case ProfileTunnel::State::Stopped:
        break;
    }
    // Stands after the switch, which has no default, so that a compiler can warn when a new state
    // is not handled.
    return QColor(190, 190, 190);
}

// A dot of the state's colour: unlike the background it stays visible on the selected entry, so
// it is drawn in the strong form of the colour with a white ring.
QIcon tunnelStateIcon(ProfileTunnel::State state)
{
    QColor strong = tunnelStateColor(state);
    // Keeps the hue and raises the saturation to full: the pale yellow of Starting, hue about 50,
    // becomes roughly (220, 185, 0). The grey of Stopped has no hue to strengthen and gets a fixed
    // darker grey.
    if (state != ProfileTunnel::State::Stopped)
        strong.setHsv(strong.hue(), 255, 220);
    else
        strong = QColor(150, 150, 150);
    QPixmap dot(16, 16);
    dot.fill(Qt::transparent);
    QPainter painter(&dot);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 1.5));
    painter.setBrush(strong);
    painter.drawEllipse(QRectF(2.5, 2.5, 11, 11));
    return QIcon(dot);
}

QIcon trayIconFor(bool error)
{
    QPixmap base(QStringLiteral(":/img/images/veltrak.png"));
    if (error) {
        QPainter painter(&base);
        const QPixmap badge =
            QPixmap(QStringLiteral(":/img/images/error.png"))
                .scaled(base.width() / 2, base.height() / 2, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        painter.drawPixmap(base.width() - badge.width(), base.height() - badge.height(), badge);
    }
    return QIcon(base);
}

QString tunnelStateHtml(const ProfileTunnel* tunnel, const QString& text)
{
    const QString color = tunnel->state() == ProfileTunnel::State::Running    ? QStringLiteral("#00aa00")
                          : tunnel->state() == ProfileTunnel::State::Error    ? QStringLiteral("#ff0000")
                          : tunnel->state() == ProfileTunnel::State::Starting ? QStringLiteral("#aa7700")
                                                                              : QStringLiteral("#555555");
    // Only a null text is replaced by the tunnel's own state text; an empty one stays empty.
    // Escaping keeps markup in an error message from being rendered.
    return QStringLiteral("<span style=\"color:%1;\">%2</span>")
        .arg(color, (text.isNull() ? tunnel->stateText() : text).toHtmlEscaped());
}
