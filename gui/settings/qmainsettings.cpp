/*
 * Builds the settings dialog in code, fills its fields from an INI store and writes them back when
 * the save button is clicked. The two "..." buttons share chooseFile(), which changes just the
 * text of a field; nothing is stored until btn_save_click(). That slot works in a fixed order:
 * check the paths, write the store, set or remove the logon start through Autostart, then emit
 * saved() and close. A failed step that returns early leaves the dialog open with what was typed.
 */
#include "settings/qmainsettings.h"

#include "settings/autostart.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The part before the slash becomes the section of the INI file, so these three values sit under
// [Files].
const QString programKey = QStringLiteral("Files/program");
const QString configKey = QStringLiteral("Files/config");
const QString autostartKey = QStringLiteral("Files/autostart");

#ifdef Q_OS_WIN
const QString programFilter = QStringLiteral("Exe Files (*.exe)");
#else
// Programs have no extension here.
const QString programFilter;
#endif

} // namespace

QMainSettings::QMainSettings(const QString& storePath, const QString& panelPath, QWidget* parent)
    : QDialog(parent), settingsFilePath(storePath), appFilePath(panelPath)
{
    setWindowTitle(QStringLiteral("Настройки программы veltrak-gui"));
    // Wide enough for the paths of an installed system.
    resize(600, 100);
    // This replaces the flags chosen by QDialog. setWindowFlags() hides a widget that is already
    // visible, so it belongs here, before the first show().
    setWindowFlags(Qt::Tool);

    // A store file that does not exist yet is no error here: the values read below come back
    // invalid and turn into empty texts and an unchecked box.
    QSettings store(settingsFilePath, QSettings::IniFormat);

    // Constructed with the dialog as parent, this layout is installed on it; the two rows are
    // handed over by addLayout(). The order of the add calls is the order on screen.
    mainLayout = new QVBoxLayout(this);
    programRow = new QHBoxLayout();
    configRow = new QHBoxLayout();
    mainLayout->addLayout(programRow);
    mainLayout->addLayout(configRow);

    programPathLabel = new QLabel(QStringLiteral("Путь к программе:"), this);
    programPathEdit = new QLineEdit(store.value(programKey).toString(), this);
    programPathButton = new QToolButton(this);
    programPathButton->setText(QStringLiteral("..."));
    connect(programPathButton, &QToolButton::clicked, this, &QMainSettings::btn_changeProgramPath_click);
    programRow->addWidget(programPathLabel);
    programRow->addWidget(programPathEdit);
    programRow->addWidget(programPathButton);

    configPathLabel = new QLabel(QStringLiteral("Путь к настройкам:"), this);
    configPathEdit = new QLineEdit(store.value(configKey).toString(), this);
    configPathButton = new QToolButton(this);
    configPathButton->setText(QStringLiteral("..."));
    connect(configPathButton, &QToolButton::clicked, this, &QMainSettings::btn_changeConfigPath_click);
    configRow->addWidget(configPathLabel);
    configRow->addWidget(configPathEdit);
    configRow->addWidget(configPathButton);

    autostartCheckBox = new QCheckBox(QStringLiteral("Запускать при старте системы"), this);
    // The stored text "2" reads as true; "0", "false" in any letter case and a missing key read as
    // false.
    autostartCheckBox->setChecked(store.value(autostartKey).toBool());
    mainLayout->addWidget(autostartCheckBox);

    saveButton = new QPushButton(QStringLiteral("Сохранить"), this);
    mainLayout->addWidget(saveButton);
    connect(saveButton, &QPushButton::clicked, this, &QMainSettings::btn_save_click);

    // Names for finding the widgets from outside (tests, accessibility).
    programPathEdit->setObjectName(QStringLiteral("programPathEdit"));
    programPathButton->setObjectName(QStringLiteral("programPathButton"));
    configPathEdit->setObjectName(QStringLiteral("configPathEdit"));
    configPathButton->setObjectName(QStringLiteral("configPathButton"));
    autostartCheckBox->setObjectName(QStringLiteral("autostartCheckBox"));
    saveButton->setObjectName(QStringLiteral("saveButton"));
}

QMainSettings::~QMainSettings()
{
    // Deleting the layout takes the two nested rows with it but not the widgets, which are
    // children of the dialog and go with the base class. The layout also detaches itself from its
    // parent, so it is not deleted a second time there.
    delete mainLayout;
}

void QMainSettings::showPathsInUse(const QString& programPath, const QString& configPath)
{
    // Each field is judged on its own, so a stored or typed path is kept while an empty neighbour
    // is filled.
    if (programPathEdit->text().isEmpty())
        programPathEdit->setText(programPath);
    if (configPathEdit->text().isEmpty())
        configPathEdit->setText(configPath);
}

void QMainSettings::chooseFile(QLineEdit* edit, const QString& caption, const QString& filter)
{
    QString startFolder = QDir::rootPath();
    if (!edit->text().isEmpty()) {
        // dir() is the folder that holds the named file, taken from the text whether or not the
        // file exists. For "/no/such/folder/veltrak.conf" it is "/no/such/folder"; as that is
        // missing, the dialog starts at the root.
        const QDir folder = QFileInfo(edit->text()).dir();
        if (folder.exists())
            startFolder = folder.path();
    }
    const QString chosen = QFileDialog::getOpenFileName(this, caption, startFolder, filter);
    // A cancelled dialog returns an empty string, which must not wipe the field.
    if (!chosen.isEmpty())
        edit->setText(chosen);
}

void QMainSettings::btn_changeProgramPath_click()
{
    chooseFile(programPathEdit, QStringLiteral("Выберите исполнимый файл программы veltrak"), programFilter);
}

void QMainSettings::btn_changeConfigPath_click()
{
    chooseFile(configPathEdit, QStringLiteral("Выберите файл настроек программы veltrak"), QString());
}

void QMainSettings::warnSaveFailed(const QString& text)
{
    QMessageBox::warning(this, QStringLiteral("Ошибка сохранения настроек"), text, QMessageBox::Ok);
}

void QMainSettings::btn_save_click()
{
    const QString programPath = programPathEdit->text();
    // An empty program field ends here too, since no file has an empty name. Both early returns
    // come before the store is opened, so rejected input changes nothing on disk.
    if (!QFile::exists(programPath)) {
        QMessageBox::warning(this, QStringLiteral("Не найден файл программы"),
                             QStringLiteral("Не найден файл:\n") + programPath, QMessageBox::Ok);
        return;
    }
    const QString configPath = configPathEdit->text();
    // Tested apart from existence, because the next step would otherwise offer to create a file
    // without a name.
    if (configPath.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("Не найден файл"), QStringLiteral("Не введен путь к файлу настроек"),
                             QMessageBox::Ok);
        return;
    }
    if (!QFile::exists(configPath)) {
        const auto answer = QMessageBox::warning(this, QStringLiteral("Не найден файл"),
                                                 QStringLiteral("Файл ") + configPath +
                                                     QStringLiteral(" не найден.\nСоздать файл с таким именем?"),
                                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        // Opening for writing is enough to create an empty file, and the QFile closes it at the
        // end of the block. Neither "No" nor a failed creation stops the save: the path is stored
        // even though no file is there.
        if (answer == QMessageBox::Yes) {
            QFile created(configPath);
            if (!created.open(QIODevice::WriteOnly))
                QMessageBox::warning(this, QStringLiteral("Не найден файл"),
                                     QStringLiteral("Не удалось создать файл ") + configPath, QMessageBox::Ok);
        }
    }

    QSettings store(settingsFilePath, QSettings::IniFormat);
    store.setValue(programKey, programPath);
    store.setValue(configKey, configPath);
    // The check state is stored as its number: 0 for unchecked, 2 for checked. The constructor's
    // toBool() depends on 0 being the unchecked value.
    store.setValue(autostartKey, int(autostartCheckBox->checkState()));
    // Written now rather than when the object goes, so that a failure can still be told.
    store.sync();
    if (store.status() != QSettings::NoError) {
        warnSaveFailed(QStringLiteral("Не удалось записать файл настроек:\n") + settingsFilePath);
        return;
    }

    // Reached only once the store has been written, so a store failure leaves the logon start
    // untouched. An unchecked box calls disable() even if nothing was registered, which counts as
    // success.
    QString failedPath;
    const bool logonStartSet = autostartCheckBox->checkState() != Qt::Unchecked
                                   ? Autostart::enable(appFilePath, &failedPath)
                                   : Autostart::disable(&failedPath);
    if (!logonStartSet) {
        warnSaveFailed(QStringLiteral("Не удалось изменить запуск при старте системы:\n") + failedPath);
        return;
    }

    // Emitted ahead of the message box, which blocks until it is dismissed; directly connected
    // receivers have therefore finished before the user reads that the settings are applied.
    emit saved();
    QMessageBox::information(this, QStringLiteral("Сохранение настроек"), QStringLiteral("Новые настройки применены"),
                             QMessageBox::Ok);
    close();
}
