/*
 * Sets up a temporary folder in which the tunnel program can run against a given profile, and
 * captures what it prints. The constructor writes the profile, copies the program and records both
 * paths in the panel's store; the destructor blanks that store. Each path derives from the one
 * temporary folder. The free functions at the end read list widgets.
 */
#include "profileworkspace.h"

#include "guitestsupport.h"
#include "mainwindow.h"
#include "profile_keys.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QProcess>

ProfileWorkspace::ProfileWorkspace(const QByteArray& profileText)
{
    writeFile(profilePath(), profileText);
    // The copy on the next line does not create folders, so "bin" has to exist first.
    QDir().mkpath(QFileInfo(programPath()).absolutePath());
    QFile::copy(QStringLiteral(VELTRAK_PROGRAM), programPath());
    writeAppStore("[Files]\nconfig=" + profilePath().toUtf8() + "\nprogram=" + programPath().toUtf8() + "\n");
}

ProfileWorkspace::~ProfileWorkspace()
{
    writeAppStore(QByteArray());
}

QString ProfileWorkspace::profilePath() const
{
    return dir.filePath(QStringLiteral("profiles/veltrak.conf"));
}

QString ProfileWorkspace::programPath() const
{
    return dir.filePath(QStringLiteral("bin/veltrak"));
}

QByteArray ProfileWorkspace::profileText() const
{
    return readFile(profilePath());
}

QString ProfileWorkspace::tunnelReport(const QString& section) const
{
    QProcess tunnel;
    tunnel.setWorkingDirectory(dir.filePath(QStringLiteral("bin")));
    tunnel.start(programPath(), {QStringLiteral("--config"), profilePath(), QStringLiteral("-s"), section});
    QByteArray out;
    QDeadlineTimer deadline(20000);
    // The report's last line comes from the key table's last reported key.
    const QByteArray lastLine = QByteArray::fromStdString(std::string(veltrak::profile::last_report_prefix())) + ": ";
    // The output arrives in pieces, so the search covers everything gathered so far. A tunnel that
    // never prints the line costs about 20 seconds.
    while (!out.contains(lastLine) && !deadline.hasExpired() && tunnel.state() != QProcess::NotRunning) {
        tunnel.waitForReadyRead(200);
        out += tunnel.readAllStandardOutput();
    }
    tunnel.terminate();
    tunnel.waitForFinished(5000);
    // Picks up what arrived after the loop ended, such as the rest of the last line.
    out += tunnel.readAllStandardOutput();
    return QString::fromUtf8(out) + QString::fromUtf8(tunnel.readAllStandardError());
}

QStringList listEntries(const QListWidget* list)
{
    QStringList entries;
    for (int i = 0; i < list->count(); ++i)
        entries << list->item(i)->text();
    return entries;
}

QListWidget* groupsList(const MainWindow& window)
{
    return window.findChild<QListWidget*>(QStringLiteral("lwGroups"));
}
