// Reading the control panel's own settings store.
#include "mainwindow.h"

#include "appdefaults.h"
#include "appsettingspath.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>

void MainWindow::loadAppSettings(const QString& path)
{
    if (!QFileInfo::exists(path)) {
        // A first start: nothing chosen yet, so the installed tunnel and the user's profile file
        // (the one the per-user service reads) are used until the settings dialog writes the store.
        programPath = defaultProgramPath();
        configPath = defaultProfileFilePath();
        if (!ensureProfileFile(configPath))
            qWarning("cannot create the profile file %s", qPrintable(configPath));
        return;
    }

    QSettings store(path, QSettings::IniFormat);
    configPath = QDir::toNativeSeparators(store.value(QStringLiteral("Files/config")).toString());
    programPath = QDir::toNativeSeparators(store.value(QStringLiteral("Files/program")).toString());

    if (!QFileInfo::exists(configPath) || !QFileInfo::exists(programPath))
        QMessageBox::warning(this, QStringLiteral("Не найдены файлы"),
                             QStringLiteral("Не удалось найти конфигурационный файл программы Veltrak, "
                                            "либо файл программы veltrak."),
                             QMessageBox::Ok);
}

void MainWindow::reloadAppSettings()
{
    // Unsaved edits belong to the file shown so far: offered for saving there first.
    settleUnsavedEdits();
    loadAppSettings(appSettingsFilePath());
    loadGroups(configPath);
}
