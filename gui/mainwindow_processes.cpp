// One tunnel per connection: start, stop, restart, and the state each tunnel tells.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "appname.h"
#include "profiles/profilefile.h"
#include "tunnels/localtlsfiles.h"
#include "tunnels/profiletunnel.h"
#include "tunnels/tunnelworkdir.h"

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPainter>

namespace {

// Starts, stops and shows the tunnels, one ProfileTunnel per connection name, held in the tunnels
// map. A tunnel's signals feed two outputs: state changes repaint the list entry, the current
// connection's panel and the tray, while errors, starts and stops become queued notifications. The
// start button first checks the program file and saves an edited form, then joins the path
// autostart also takes: work folder, server name, local TLS files, certificate warning, launch.
// The profile file is read afresh where it is needed, so these steps work on what is saved, not on
// what the form shows.
const QColor startingColor(255, 233, 113);
const QColor runningColor(113, 255, 129);
const QColor errorColor(255, 150, 140);

QColor colorOf(ProfileTunnel::State state)
{
    // Stopped leaves the switch for the grey below. With no default case, the compiler can warn
    // when a new state has no colour.
    switch (state) {
    case ProfileTunnel::State::Starting: return startingColor;
    case ProfileTunnel::State::Running: return runningColor;
    case ProfileTunnel::State::Error: return errorColor;
    case ProfileTunnel::State::Stopped: break;
    }
    return QColor(190, 190, 190);
}

// A dot of the state's colour: unlike the background it stays visible on the selected entry, so
// it is drawn in the strong form of the colour with a white ring.
QIcon stateIcon(ProfileTunnel::State state)
{
    QColor strong = colorOf(state);
    // Only the hue of the pale colour is kept, at full saturation. Grey has no hue to keep, so
    // Stopped gets a fixed darker grey instead.
    if (state != ProfileTunnel::State::Stopped)
        strong.setHsv(strong.hue(), 255, 220);
    else
        strong = QColor(150, 150, 150);
    QPixmap dot(16, 16);
    // A new pixmap holds undefined pixels until it is filled.
    dot.fill(Qt::transparent);
    QPainter painter(&dot);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 1.5));
    painter.setBrush(strong);
    // The pen is centred on the outline, so the ring reaches from 1.75 to 14.25 and is not cut at
    // the edge of the 16-pixel picture.
    painter.drawEllipse(QRectF(2.5, 2.5, 11, 11));
    return QIcon(dot);
}

// The program's icon, with the error picture over its corner while a tunnel is in error.
QIcon trayIconFor(bool error)
{
    QPixmap base(QStringLiteral(":/img/images/veltrak.png"));
    // The painter lives in this block only, so painting has ended before the pixmap goes into the
    // icon. On a 64x64 icon a square badge becomes 32x32 and is drawn from (32, 32), the lower
    // right quarter.
    if (error) {
        QPainter painter(&base);
        const QPixmap badge = QPixmap(QStringLiteral(":/img/images/error.png"))
                                  .scaled(base.width() / 2, base.height() / 2, Qt::KeepAspectRatio,
                                          Qt::SmoothTransformation);
        painter.drawPixmap(base.width() - badge.width(), base.height() - badge.height(), badge);
    }
    return QIcon(base);
}

QString stateHtml(const ProfileTunnel* tunnel)
{
    const QString color = tunnel->state() == ProfileTunnel::State::Running ? QStringLiteral("#00aa00")
                          : tunnel->state() == ProfileTunnel::State::Error ? QStringLiteral("#ff0000")
                          : tunnel->state() == ProfileTunnel::State::Starting ? QStringLiteral("#aa7700")
                                                                                : QStringLiteral("#555555");
    // Escaped, so that a "<" or "&" in the state text is shown and not read as markup.
    return QStringLiteral("<span style=\"color:%1;\">%2</span>").arg(color, tunnel->stateText().toHtmlEscaped());
}

} // namespace

ProfileTunnel* MainWindow::createTunnel(const QString& name)
{
    auto* tunnel = new ProfileTunnel(name, this);
    tunnels.insert(name, tunnel);
    // The handlers hold the tunnel and not its name, so that after a rename the notifications
    // carry the new name. The window is the parent and the receiver, which ends the connections
    // with it.
    connect(tunnel, &ProfileTunnel::stateChanged, this, [this, tunnel] { showTunnelState(tunnel); });
    connect(tunnel, &ProfileTunnel::errorReported, this,
            [this, tunnel](const QString& text) { queueNotification(notificationTitle(tunnel), text); });
    connect(tunnel, &ProfileTunnel::startedRunning, this, [this, tunnel] {
        queueNotification(notificationTitle(tunnel),
                          QStringLiteral("Подключение ") + tunnel->name() + QStringLiteral(" было запущено"),
                          QSystemTrayIcon::Information);
    });
    connect(tunnel, &ProfileTunnel::stopped, this, [this, tunnel] {
        // A tunnel that ends in the Error state is not announced as stopped; its errors come
        // through errorReported.
        if (tunnel->state() == ProfileTunnel::State::Stopped)
            queueNotification(notificationTitle(tunnel),
                              QStringLiteral("Подключение ") + tunnel->name() + QStringLiteral(" было остановлено"),
                              QSystemTrayIcon::Information);
    });
    return tunnel;
}

ProfileTunnel* MainWindow::tunnelFor(const QString& name) const
{
    // An unknown name gives a null pointer and adds nothing to the map, so callers test the
    // result.
    return tunnels.value(name);
}

bool MainWindow::isRunning(const QString& name) const
{
    const ProfileTunnel* tunnel = tunnels.value(name);
    return tunnel && tunnel->isRunning();
}

QString MainWindow::notificationTitle(const ProfileTunnel* tunnel) const
{
    const QString server = tunnel->server();
    // With a server the title reads like "Work (host:443)". The server text is set in startTunnel
    // from the saved profile.
    return server.isEmpty() ? tunnel->name() : tunnel->name() + QStringLiteral(" (") + server + QLatin1Char(')');
}

QString MainWindow::logPathFor(const QString& name) const
{
    ProfileFile file(configPath);
    QString path = file.load() ? file.value(name, QStringLiteral("log-file")) : QString();
    // A missing key, an empty value and a file that does not load all lead to the default:
    // "Connection1" gives logs/Connection1.log in the tunnels' folder.
    if (path.isEmpty())
        path = QStringLiteral("logs/") + name + QStringLiteral(".log");
    // The tunnels run in their own folder: a relative path starts there.
    return QFileInfo(path).isRelative() ? QDir(tunnelWorkDir()).filePath(path) : path;
}

// Makes the default certificate, key and DH files when the profile names none. It returns true on
// each path: trouble with these files is told in a notification and does not hold back the start.
bool MainWindow::prepareLocalTls(const QString& name, ProfileTunnel* tunnel)
{
    ProfileFile file(configPath);
    if (!file.load())
        return true;  // the tunnel tells what is wrong with the file
    // One of the three keys is enough: a profile that sets only "cert-filename" gets no default
    // files made for it.
    for (const char* key : {"cert-filename", "key-filename", "dh-filename"})
        if (!file.value(name, QLatin1String(key)).isEmpty())
            return true;  // the profile chose its own files

    const LocalTlsFiles defaults = defaultLocalTlsFiles(tunnelWorkDir());
    QString error;
    const QStringList made = createMissingLocalTlsFiles(defaults, &error);
    if (!error.isEmpty()) {
        queueNotification(notificationTitle(tunnel), error);
        return true;  // plain local clients are still served
    }
    // Only a new certificate is announced, because the client programs have to be told to trust
    // it. A key or DH file made alone passes without a notice.
    if (made.contains(defaults.cert))
        queueNotification(notificationTitle(tunnel),
                          QStringLiteral("Создан сертификат для локальных TLS-клиентов: ") +
                              QDir::toNativeSeparators(defaults.cert) +
                              QStringLiteral(". Добавьте его в доверенные в программе-клиенте."),
                          QSystemTrayIcon::Information);
    return true;
}

void MainWindow::startTunnel(const QString& name)
{
    ProfileTunnel* tunnel = tunnelFor(name);
    if (!tunnel || tunnel->isRunning())
        return;
    QString error;
    if (!ensureTunnelWorkDir(&error)) {
        QMessageBox::warning(this, QStringLiteral("Невозможно запустить процесс"), error, QMessageBox::Ok);
        return;
    }
    // Set before the steps below, because the notifications they queue take the server into their
    // titles. If the file does not load, the earlier server text stays and the start goes on.
    ProfileFile file(configPath);
    if (file.load())
        tunnel->setServer(file.value(name, QStringLiteral("remote-host")) + QLatin1Char(':') +
                          file.value(name, QStringLiteral("remote-port")));
    prepareLocalTls(name, tunnel);
    announceExpiringClientCertificate(name);
    tunnel->start(programPath, configPath, tunnelWorkDir(), panelErrorLogPath());
}

void MainWindow::on_btnStart_clicked()
{
    if (!QFileInfo::exists(programPath)) {
        QMessageBox::warning(this, QStringLiteral("Невозможно запустить процесс"),
                             QStringLiteral("Не найден файл программы.\nВозможно, не указан путь к файлу veltrak"),
                             QMessageBox::Ok);
        return;
    }
    const QString name = currentGroupName();
    if (name.isEmpty())
        return;
    // The tunnel reads the file: what the form shows is what it is to run with.
    if (formEdited && !saveGroupSettings(name))
        return;
    startTunnel(name);
}

void MainWindow::on_btnStop_clicked()
{
    if (ProfileTunnel* tunnel = tunnelFor(currentGroupName()))
        tunnel->stop();
}

void MainWindow::on_btnRestart_clicked()
{
    // Both button handlers are used, so a restart also checks the program file and saves an edited
    // form before the start.
    on_btnStop_clicked();
    on_btnStart_clicked();
}

void MainWindow::startAutostartTunnels()
{
    // A missing program or an unreadable profile file ends autostart without a message box, unlike
    // the start button.
    if (!QFileInfo::exists(programPath))
        return;
    ProfileFile file(configPath);
    if (!file.load())
        return;
    // Only names that already have a tunnel are started, so loadGroups has to run first. The value
    // must be exactly "1", which is what the form writes for a ticked box.
    for (const QString& name : file.sections())
        if (tunnels.contains(name) && file.value(name, QStringLiteral("panel-autostart")) == QLatin1String("1"))
            startTunnel(name);
}

void MainWindow::showTunnelState(ProfileTunnel* tunnel)
{
    // The entry is found by its text, so it must be in the list under the tunnel's present name
    // before this is called.
    const auto found = ui->lwGroups->findItems(tunnel->name(), Qt::MatchExactly);
    if (QListWidgetItem* item = found.value(0)) {
        item->setIcon(stateIcon(tunnel->state()));
        // An empty brush takes the colour off again and leaves the list's own background.
        item->setBackground(tunnel->state() == ProfileTunnel::State::Stopped ? QBrush() : QBrush(colorOf(tunnel->state())));
        item->setToolTip(tunnel->stateText());
    }
    if (tunnel->name() == currentGroupName())
        showCurrentTunnelState();
    updateTrayState();
}

void MainWindow::showCurrentTunnelState()
{
    ProfileTunnel* tunnel = tunnelFor(currentGroupName());
    ui->lwErrors->clear();
    if (!tunnel) {
        ui->lblConnState->setText(QStringLiteral("Остановлен"));
        return;
    }
    ui->lblConnState->setText(stateHtml(tunnel));
    // Kept in a variable because crbegin() and crend() must come from the same list. Walking it
    // backwards puts its last error at the top.
    const auto errors = tunnel->recentErrors();
    for (auto entry = errors.crbegin(); entry != errors.crend(); ++entry)
        ui->lwErrors->addItem(entry->time.toString(QStringLiteral("dd.MM HH:mm:ss")) + QStringLiteral("  ") + entry->text);
}

void MainWindow::updateTrayState()
{
    if (!trayIcon)
        return;
    bool anyError = false;
    QStringList lines{appName};
    for (const ProfileTunnel* tunnel : qAsConst(tunnels)) {
        anyError = anyError || tunnel->state() == ProfileTunnel::State::Error;
        if (tunnel->isRunning() || tunnel->state() == ProfileTunnel::State::Error)
            lines << tunnel->name() + QStringLiteral(": ") + tunnel->stateText();
    }
    // The program's name is the first line, so a size of 1 means that no tunnel added its own.
    if (lines.size() == 1)
        lines << QStringLiteral("Нет запущенных подключений");
    trayIcon->setToolTip(lines.join(QLatin1Char('\n')));
    // The "error" property remembers which icon is shown, so the picture is rebuilt only when the
    // error state flips. Unset it reads as false, hence the separate test for an icon not yet set.
    const bool shownError = trayIcon->property("error").toBool();
    if (trayIcon->icon().isNull() || shownError != anyError) {
        trayIcon->setIcon(trayIconFor(anyError));
        trayIcon->setProperty("error", anyError);
    }
}
