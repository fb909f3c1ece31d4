#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class QListWidget;
class MainWindow;

// A folder with a profile file, a copy of the tunnel program and the control panel's store
// pointing at both, as an installed control panel would find them.
class ProfileWorkspace
{
public:
    explicit ProfileWorkspace(const QByteArray& profileText);
    ~ProfileWorkspace();

    QString profilePath() const;
    QString programPath() const; // the tunnel's copy, in a "bin" folder of its own
    QByteArray profileText() const;

    // Runs the tunnel on one section until it has printed its whole settings report (or ended), then
    // stops it; returns what it wrote on standard output and standard error.
    QString tunnelReport(const QString& section) const;

private:
    QTemporaryDir dir;
};

QStringList listEntries(const QListWidget* list);
QListWidget* groupsList(const MainWindow& window);
