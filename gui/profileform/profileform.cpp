/*
 * Shows one profile's settings, tracks the user's edits and writes them back to the profile's
 * section. showProfile fills the widgets from the file and keeps what formValues then reads from
 * them in loadedValues; save compares against that snapshot and touches only the values that
 * differ. The lists from textFields, numberFields and checkFields tie widgets to keys for loading,
 * clearing, watching and saving. The loading flag keeps the form's own changes from counting as
 * edits, and the tunnel's stateChanged signal refreshes the state line and the error list.
 */
#include "profileform/profileform.h"
#include "ui_profileform.h"

#include "certificates/certificatepickerdialog.h"
#include "certificates/certificatesummary.h"
#include "certificates/rootcertificateimport.h"
#include "logviewer/logviewerdialog.h"
#include "profileform/clientcertificatetext.h"
#include "profiles/profilefile.h"
#include "profiles/proxysetting.h"
#include "tunnels/localtlsfiles.h"
#include "tunnels/profiletunnel.h"
#include "tunnels/tunneltexts.h"
#include "tunnels/tunnelworkdir.h"
#include "tunnelstatelook.h"

#include "profile_keys.h"

#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHash>
#include <QListWidgetItem>
#include <QMessageBox>

#include <algorithm>

namespace {

// The tunnel's "log-level": 0 error, 1 warning, 2 info, 3 debug, 4 trace; the combo box lists the
// levels in that order, so its position is the number. Other numbers mean "error" to the tunnel,
// and a missing or unreadable number means the table's default.
const int defaultLogLevel = int(veltrak::profile::default_number(veltrak::profile::key("log-level")));
const int lowestLogLevel = int(veltrak::profile::key("log-level").minimum);
const int highestLogLevel = int(veltrak::profile::key("log-level").maximum);

int logLevelPosition(const ProfileFile& file, const QString& section)
{
    if (!file.contains(section, QStringLiteral("log-level")))
        return defaultLogLevel;
    bool ok = false;
    // With a highest level of 4, "7" parses and falls to the lowest level, while "-1", "abc" and
    // "70000" do not fit an unsigned short and give the default.
    const uint number = file.value(section, QStringLiteral("log-level")).toUShort(&ok);
    if (!ok)
        return defaultLogLevel;
    return int(number) <= highestLogLevel ? int(number) : lowestLogLevel;
}

// The result is null for a key the table does not know, so callers check it before use.
const veltrak::profile::key_row* tableRow(const QString& key)
{
    return veltrak::profile::find_key(key.toStdString());
}

// A number field's value in the file: a key with a default is left out while the field shows it,
// so that the tunnel's default holds (and a later change of it reaches the profile).
QString numberText(const QString& key, int value)
{
    // If the default were 30, a field at 30 gives an empty string, which lets save remove the key,
    // and 31 gives "31". A key without a default gets its number written out, whatever it is.
    const veltrak::profile::key_row* row = tableRow(key);
    if (row && !row->default_value.empty() && value == veltrak::profile::default_number(*row))
        return QString();
    return QString::number(value);
}

// A default path as the form shows it: the home folder as "~", so the file name stays in view.
QString shortPath(const QString& path)
{
    // The slash in the comparison keeps a sibling folder out: with home "/home/u",
    // "/home/u2/a.log" stays whole while "/home/u/logs/a.log" becomes "~/logs/a.log".
    const QString home = QDir::homePath();
    if (path.startsWith(home + QLatin1Char('/')))
        return QStringLiteral("~") + QDir::toNativeSeparators(path.mid(home.size()));
    return QDir::toNativeSeparators(path);
}

// The last lines of a log file, for the details of an error.
QString logTail(const QString& path, int lines)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    constexpr qint64 tailBytes = 16 * 1024;
    // Starting in the middle may cut the first line, or a UTF-8 character in it. That piece shows
    // up only when the last 16 KiB hold no more lines than were asked for.
    if (file.size() > tailBytes)
        file.seek(file.size() - tailBytes);
    QStringList all = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Of 50 lines with 20 wanted, the copy starts at index 30; of 5 lines it starts at 0 and takes
    // them all.
    return all.mid(std::max(0, int(all.size()) - lines)).join(QLatin1Char('\n'));
}

// Keys whose empty value is left out of the file: the tunnel then uses its default (for "cn": the
// remote address, as the field's tool tip says; a present but empty "cn" would expect "").
bool isOptionalKey(const QString& key)
{
    // "log-file" is excluded, so an emptied field is written as an empty value instead of losing
    // its key. For keys outside the table only "panel-autostart" may vanish: an unticked box
    // leaves no key behind.
    const veltrak::profile::key_row* row = tableRow(key);
    return row ? !row->required && key != QLatin1String("log-file") && key != QLatin1String("log-level")
               : key == QLatin1String("panel-autostart");
}

} // namespace

ProfileForm::ProfileForm(QWidget* parent) : QWidget(parent), ui(new Ui::ProfileForm)
{
    // setupUi creates the widgets used below and also connects the slots named on_button_clicked
    // by their names. Renaming such a button or slot breaks the link without a compile error.
    ui->setupUi(this);
    // Ranges from the key table; 0 in a port field is no port yet (shown empty).
    ui->sbRemotePort->setMaximum(int(veltrak::profile::key("remote-port").maximum));
    ui->sbLocalPort->setMaximum(int(veltrak::profile::key("local-port").maximum));
    // The ranges have to be in place before a profile is loaded, because a spin box clamps any
    // value it is given to its current range.
    const veltrak::profile::key_row& timeout = veltrak::profile::key("connect-timeout");
    ui->sbConnectTimeout->setRange(int(timeout.minimum), int(timeout.maximum));
    ui->lblConnState->installEventFilter(this);
    // The row of the error's buttons keeps its height when they are hidden: an error never moves
    // the fields below.
    for (QWidget* button : {static_cast<QWidget*>(ui->btnDetails), static_cast<QWidget*>(ui->btnAddRoot)}) {
        QSizePolicy policy = button->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        button->setSizePolicy(policy);
        button->hide();
    }
    watchEdits();
}

ProfileForm::~ProfileForm()
{
    // Only the structure of pointers is freed here; the widgets themselves are children of the
    // form and go with it.
    delete ui;
}

ProfileTunnel* ProfileForm::tunnel() const
{
    return shownTunnel;
}

QString ProfileForm::profileName() const
{
    return shownTunnel ? shownTunnel->name() : QString();
}

// Must run once only, since a second call would connect each signal twice. The signals also fire
// when the form fills itself, which markEdited sorts out. The client certificate has no input
// widget here, so its slot calls markEdited itself.
void ProfileForm::watchEdits()
{
    for (const auto& field : textFields())
        connect(field.second, &QLineEdit::textChanged, this, &ProfileForm::markEdited);
    for (QLineEdit* field : {ui->leProxyAddress, ui->leProxyUser, ui->leProxyPassword})
        connect(field, &QLineEdit::textChanged, this, &ProfileForm::markEdited);
    for (const auto& field : numberFields())
        connect(field.second, QOverload<int>::of(&QSpinBox::valueChanged), this, &ProfileForm::markEdited);
    for (const auto& field : checkFields())
        connect(field.second, &QCheckBox::toggled, this, &ProfileForm::markEdited);
    connect(ui->cbLogLevel, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &ProfileForm::markEdited);
    // One handler serves the three buttons and finds its field by the button captured. The dialog
    // opens in the folder of the current file, or in the certs folder while the field is empty. A
    // cancelled dialog returns an empty string and leaves the field alone; a chosen path goes
    // through setText and so counts as an edit.
    for (QToolButton* button : {ui->btnChooseCertFile, ui->btnChooseKeyFile, ui->btnChooseDhFile}) {
        connect(button, &QToolButton::clicked, this, [this, button] {
            QLineEdit* field = button == ui->btnChooseCertFile  ? ui->leCertFile
                               : button == ui->btnChooseKeyFile ? ui->leKeyFile
                                                                : ui->leDhFile;
            const QString start = field->text().isEmpty() ? tunnelWorkDir() + QStringLiteral("/certs")
                                                          : QFileInfo(field->text()).absolutePath();
            const QString chosen =
                QFileDialog::getOpenFileName(this, QStringLiteral("Выберите файл"), start,
                                             QStringLiteral("Файлы PEM (*.pem *.crt *.key *.cer);;Все файлы (*)"));
            if (!chosen.isEmpty())
                field->setText(chosen);
        });
    }
}

void ProfileForm::markEdited()
{
    if (!loading && shownTunnel)
        edited = true;
}

// Replaces what the form holds without asking, so unsaved edits have to be settled first, see
// settleUnsavedEdits. The tunnel must not be null: its name selects the section in the file.
void ProfileForm::showProfile(ProfileTunnel* tunnel, const QString& profilePath)
{
    // Drops the connection made by the last call. Without this the previous tunnel would go on
    // refreshing the form, and a reload of the same tunnel would connect stateChanged a second
    // time.
    if (shownTunnel)
        shownTunnel->disconnect(this);
    shownTunnel = tunnel;
    profileFile = profilePath;
    const QString name = tunnel->name();

    ProfileFile file(profilePath);
    file.load();
    const auto value = [&](const char* key) { return file.value(name, QLatin1String(key)); };
    // The setters below emit the same change signals as the user's typing; the flag makes
    // markEdited ignore them.
    loading = true;
    for (const auto& field : textFields())
        field.second->setText(file.value(name, field.first));
    for (const auto& field : numberFields()) {
        const veltrak::profile::key_row* row = tableRow(field.first);
        // A missing key shows the table's default. Text that is no number turns into 0, which the
        // spin box then clamps to its range.
        const QString fallback = row ? QString::fromUtf8(row->default_value.data(), int(row->default_value.size()))
                                     : QString();
        field.second->setValue(file.value(name, field.first, fallback).toInt());
    }
    // A tunnel flag stored as "1" shows as ticked too. The snapshot then holds "true" for it, so
    // save leaves the "1" in the file until the box is changed.
    for (const auto& field : checkFields())
        field.second->setChecked(file.value(name, field.first) == checkedText(field.first) ||
                                 file.value(name, field.first) == QLatin1String("1"));
    ui->cbLogLevel->setCurrentIndex(logLevelPosition(file, name));
    clientCert = value("client-cert");
    showClientCertificate();
    const ProxySetting proxy = ProxySetting::fromProfileValue(value("proxy"));
    ui->leProxyAddress->setText(proxy.address);
    ui->leProxyUser->setText(proxy.user);
    ui->leProxyPassword->setText(proxy.password);
    loading = false;

    const LocalTlsFiles defaults = defaultLocalTlsFiles(tunnelWorkDir());
    ui->leCertFile->setPlaceholderText(shortPath(defaults.cert));
    ui->leKeyFile->setPlaceholderText(shortPath(defaults.key));
    ui->leDhFile->setPlaceholderText(shortPath(defaults.dh));
    // logPath works from shownTunnel and profileFile, so both must already be set to the new
    // profile.
    ui->leLogFile->setPlaceholderText(shortPath(logPath()));

    // The snapshot is read back from the widgets, not from the file, so that both sides of save's
    // comparison have the same form. A missing "connect-timeout", for example, shows its default,
    // which formValues turns into an empty string; left alone, it compares equal and the key stays
    // missing.
    loadedValues.clear();
    for (const auto& field : formValues())
        loadedValues.insert(field.first, field.second);
    edited = false;
    connect(tunnel, &ProfileTunnel::stateChanged, this, &ProfileForm::showTunnelState);
    // The signal reports only later changes, so the present state is drawn by hand once.
    showTunnelState();
}

// Picks up changes made to the file by others, but lets the user's unsaved edits win over them.
void ProfileForm::reloadUnlessEdited()
{
    if (shownTunnel && !edited)
        showProfile(shownTunnel, profileFile);
}

// Empties the form for the case of no profile, discarding edits without asking. The final
// showTunnelState sees no tunnel, so it hides the error buttons, empties the list and shows the
// stopped state.
void ProfileForm::clear()
{
    if (shownTunnel)
        shownTunnel->disconnect(this);
    shownTunnel = nullptr;
    loading = true;
    for (const auto& field : textFields())
        field.second->clear();
    for (QLineEdit* field : {ui->leProxyAddress, ui->leProxyUser, ui->leProxyPassword})
        field->clear();
    for (const auto& field : numberFields()) {
        const veltrak::profile::key_row* row = tableRow(field.first);
        field.second->setValue(row ? int(veltrak::profile::default_number(*row)) : 0);
    }
    for (const auto& field : checkFields())
        field.second->setChecked(false);
    ui->cbLogLevel->setCurrentIndex(defaultLogLevel);
    clientCert.clear();
    showClientCertificate();
    loading = false;
    loadedValues.clear();
    edited = false;
    showTunnelState();
}

void ProfileForm::showTunnelState()
{
    ui->lwErrors->clear();
    // The check for an empty list also protects the call of last() two steps below, which needs at
    // least one entry.
    const bool inError =
        shownTunnel && shownTunnel->state() == ProfileTunnel::State::Error && !shownTunnel->recentErrors().isEmpty();
    ui->btnDetails->setVisible(inError);
    ui->btnAddRoot->setVisible(inError && TunnelTexts::wantsRootCertificate(shownTunnel->recentErrors().last().kind));
    showStateLine();
    if (!shownTunnel)
        return;
    const auto errors = shownTunnel->recentErrors();
    // Walked backwards so that the last entry, the one the details button opens, is at the top.
    // The list is filled in any state of the tunnel; only the buttons depend on the error state.
    for (auto entry = errors.crbegin(); entry != errors.crend(); ++entry) {
        auto* item = new QListWidgetItem(entry->time.toString(QStringLiteral("dd.MM HH:mm:ss")) + QStringLiteral("  ") +
                                         entry->explanation);
        item->setToolTip(entry->text);
        // The list widget owns the item from here on, and the clear() at the start of the next
        // refresh deletes it.
        ui->lwErrors->addItem(item);
    }
}

void ProfileForm::showStateLine()
{
    if (!shownTunnel) {
        ui->lblConnState->setText(QStringLiteral("Остановлен"));
        ui->lblConnState->setToolTip(QString());
        return;
    }
    // One line that never widens the form: a long text is cut, its whole in the tool tip and
    // behind "Подробнее…".
    const QString text = shownTunnel->stateText();
    // The floor of 40 pixels keeps the start of the text readable while the label is still very
    // narrow. The plain text is cut before it is turned into HTML, so the cut can't fall inside a
    // tag.
    const QString shown =
        ui->lblConnState->fontMetrics().elidedText(text, Qt::ElideRight, std::max(ui->lblConnState->width(), 40));
    ui->lblConnState->setText(tunnelStateHtml(shownTunnel, shown));
    ui->lblConnState->setToolTip(shown == text ? QString() : text);
}

bool ProfileForm::eventFilter(QObject* watched, QEvent* event)
{
    // The line is cut to the label's own width, which the buttons beside it change too.
    if (watched == ui->lblConnState && event->type() == QEvent::Resize)
        showStateLine();
    // The resize is only observed: the event is passed on, so the label still handles it.
    return QWidget::eventFilter(watched, event);
}

void ProfileForm::on_btnDetails_clicked()
{
    if (!shownTunnel || shownTunnel->recentErrors().isEmpty())
        return;
    const ProfileTunnel::ErrorEntry last = shownTunnel->recentErrors().last();
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Ошибка подключения %1").arg(shownTunnel->name()),
                    last.explanation, QMessageBox::Ok, this);
    QString details =
        QStringLiteral("%1  %2").arg(last.time.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")), last.text);
    // Empty when the log can't be opened or has no lines; the details then hold only the error's
    // time and text.
    const QString tail = logTail(logPath(), 20);
    if (!tail.isEmpty())
        details += QStringLiteral("\n\nПоследние строки лога %1:\n%2").arg(QDir::toNativeSeparators(logPath()), tail);
    box.setDetailedText(details);
    box.exec();
}

void ProfileForm::on_btnAddRoot_clicked()
{
    if (RootCertificateImport::run(this))
        QMessageBox::information(this, QStringLiteral("Добавление корневого сертификата"),
                                 QStringLiteral("Корневой сертификат добавлен: новые подключения проверяют "
                                                "сервер с ним, перезапуск не нужен."));
}

// True means the caller may go on and replace the form's contents. Cancel returns false and keeps
// the edits, and so does a save that fails, so nothing typed is lost.
bool ProfileForm::settleUnsavedEdits()
{
    if (!edited || !shownTunnel)
        return true;
    const auto answer = QMessageBox::question(
        this, QStringLiteral("Несохраненные изменения"),
        QStringLiteral("Настройки подключения %1 изменены. Сохранить изменения?").arg(profileName()),
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
    if (answer == QMessageBox::Cancel)
        return false;
    if (answer == QMessageBox::Yes)
        return save();
    // Only the mark is dropped; the widgets keep the rejected text until showProfile or clear
    // fills them again.
    edited = false;
    return true;
}

bool ProfileForm::save()
{
    if (!shownTunnel)
        return false;
    const QString name = shownTunnel->name();
    if (!QFileInfo::exists(profileFile)) {
        const auto answer = QMessageBox::warning(
            this, QStringLiteral("Не найдены файлы"),
            QStringLiteral("Не удалось найти конфигурационный файл программы, либо файл программы veltrak.\n"
                           "Показать окно настроек для выбора файлов?"),
            QMessageBox::Yes | QMessageBox::No);
        if (answer == QMessageBox::Yes)
            emit settingsWanted();
    }
    // An empty path has already led to the question above, since no such file exists, so no second
    // message is needed.
    if (profileFile.isEmpty())
        return false;
    // Checked before the file is touched. A port of 0 stands for an empty field and can't be
    // stored.
    if (ui->sbRemotePort->value() == 0 || ui->sbLocalPort->value() == 0) {
        QMessageBox::warning(this, QStringLiteral("Ошибка сохранения"),
                             QStringLiteral("Настройки подключения не сохранены:\nукажите порт (1–65535)"),
                             QMessageBox::Ok);
        return false;
    }

    const QList<QPair<QString, QString>> fields = formValues();
    ProfileFile file(profileFile);
    QString error;
    // The file is read afresh instead of being kept from showProfile, so keys and sections changed
    // by others in the meantime survive this save.
    bool written = file.load(&error);
    // A section that is not in the file yet gets all the values, including those equal to the
    // snapshot, because there is nothing in it to preserve.
    const bool newSection = written && !file.hasSection(name);
    if (newSection)
        written = file.addSection(name);
    for (auto field = fields.cbegin(); written && field != fields.cend(); ++field) {
        // A value the user left as it was read is not written back: the file may have changed
        // it since (by hand, by veltrak-certs), and the form's copy is the stale one.
        if (!newSection && loadedValues.value(field->first) == field->second)
            continue;
        // Setting a number field back to its default ends here: numberText gives an empty string
        // and the key is taken out. The loop ends at the first value that is refused, and
        // file.save is then skipped.
        if (isOptionalKey(field->first) && field->second.isEmpty()) {
            file.removeKey(name, field->first);
            continue;
        }
        // setValue reports only success or failure, so isAcceptableValue is asked afterwards for
        // the reason shown to the user.
        written = file.setValue(name, field->first, field->second);
        if (!written)
            ProfileFile::isAcceptableValue(field->second, &error);
    }
    if (written)
        written = file.save(&error);
    // A proxy password is a secret: the tunnel refuses a profile file that others can read.
    if (written && !ui->leProxyPassword->text().isEmpty() &&
        !QFile::setPermissions(profileFile, QFile::ReadOwner | QFile::WriteOwner)) {
        written = false;
        error = profileFile + QStringLiteral(": не удалось закрыть файл от других пользователей");
    }
    if (!written) {
        QMessageBox::warning(this, QStringLiteral("Ошибка сохранения"),
                             QStringLiteral("Настройки подключения не сохранены:\n") + error, QMessageBox::Ok);
        return false;
    }
    // The saved values become the new snapshot, so the next save compares against them. After a
    // failure neither the snapshot nor the edited mark changes, and another attempt writes the
    // same differences.
    for (const auto& field : fields)
        loadedValues.insert(field.first, field.second);
    edited = false;
    // Saving has succeeded whatever the answer is: the restart is only requested by a signal, and
    // declining it still returns true.
    if (shownTunnel->isRunning()) {
        const auto answer = QMessageBox::question(
            this, QStringLiteral("Подключение активно"),
            QStringLiteral("Настройки вступят в силу после перезапуска подключения. Перезапустить его сейчас?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
        if (answer == QMessageBox::Yes)
            emit restartRequested();
    }
    return true;
}

// A field added to this list is loaded, cleared, watched and saved without further code. The
// proxy, the log level and the client certificate need a conversion or have no plain field, so
// each of those places names them separately.
QList<QPair<QString, QLineEdit*>> ProfileForm::textFields() const
{
    return {{QStringLiteral("remote-host"), ui->leRemoteHost},    {QStringLiteral("local-host"), ui->leLocalHost},
            {QStringLiteral("cn"), ui->leCommonName},             {QStringLiteral("log-file"), ui->leLogFile},
            {QStringLiteral("cert-filename"), ui->leCertFile},    {QStringLiteral("key-filename"), ui->leKeyFile},
            {QStringLiteral("dh-filename"), ui->leDhFile}};
}

QList<QPair<QString, QSpinBox*>> ProfileForm::numberFields() const
{
    return {{QStringLiteral("remote-port"), ui->sbRemotePort},
            {QStringLiteral("local-port"), ui->sbLocalPort},
            {QStringLiteral("connect-timeout"), ui->sbConnectTimeout}};
}

QList<QPair<QString, QCheckBox*>> ProfileForm::checkFields() const
{
    return {{QStringLiteral("local-tls-legacy"), ui->cbLocalTlsLegacy},
            {QStringLiteral("panel-autostart"), ui->cbAutostart}};
}

QString ProfileForm::checkedText(const QString& key)
{
    // A flag of the tunnel reads "true"; the panel's own key has always been "1".
    const veltrak::profile::key_row* row = tableRow(key);
    return row && row->kind == veltrak::profile::value_kind::flag ? QStringLiteral("true") : QStringLiteral("1");
}

QStringList ProfileForm::fieldKeys() const
{
    QStringList keys;
    for (const auto& field : formValues())
        keys << field.first;
    return keys;
}

// Gives the form's contents as the text the file would hold, where an empty string means no value.
// save relies on this for what to write, and showProfile for its snapshot, so both must go through
// here.
QList<QPair<QString, QString>> ProfileForm::formValues() const
{
    QHash<QString, QString> bound;
    for (const auto& field : textFields())
        bound.insert(field.first, field.second->text());
    for (const auto& field : numberFields())
        bound.insert(field.first, numberText(field.first, field.second->value()));
    for (const auto& field : checkFields())
        bound.insert(field.first, field.second->isChecked() ? checkedText(field.first) : QString());
    // A combo box with nothing selected reports -1, which max raises to the lowest level.
    bound.insert(QStringLiteral("log-level"), QString::number(std::max(ui->cbLogLevel->currentIndex(), lowestLogLevel)));
    bound.insert(QStringLiteral("client-cert"), clientCert);
    bound.insert(QStringLiteral("proxy"),
                 ProxySetting{ui->leProxyAddress->text(), ui->leProxyUser->text(), ui->leProxyPassword->text()}
                     .toProfileValue());
    // The table's order, the panel's own keys after it.
    QList<QPair<QString, QString>> values;
    // take removes each key as it is placed, so that only keys outside the table remain for the
    // loop below. The order decides how the keys of a new section are added; the leftovers come in
    // QHash's arbitrary order.
    for (const auto& row : veltrak::profile::keys) {
        const QString key = QString::fromUtf8(row.name.data(), int(row.name.size()));
        if (bound.contains(key))
            values.append({key, bound.take(key)});
    }
    for (auto rest = bound.cbegin(); rest != bound.cend(); ++rest)
        values.append({rest.key(), rest.value()});
    return values;
}

void ProfileForm::on_btnSave_clicked()
{
    // The placeholder comes from the file and not from the field, so it can only be renewed once
    // saving has succeeded.
    if (save())
        ui->leLogFile->setPlaceholderText(shortPath(logPath()));
}

// Reads the saved file, so a path typed but not yet saved has no effect here. For a profile
// "office" without a "log-file" the result is logs/office.log under the tunnels' folder; an
// absolute path is returned unchanged.
QString ProfileForm::logPath() const
{
    const QString name = profileName();
    ProfileFile file(profileFile);
    QString path = file.load() ? file.value(name, QStringLiteral("log-file")) : QString();
    if (path.isEmpty())
        path = QStringLiteral("logs/") + name + QStringLiteral(".log");
    // The tunnels run in their own folder: a relative path starts there.
    return QFileInfo(path).isRelative() ? QDir(tunnelWorkDir()).filePath(path) : path;
}

void ProfileForm::on_btnChangeLogFile_clicked()
{
    const QFileInfo current(ui->leLogFile->text());
    // The current file's folder is used only if that file exists; otherwise the dialog starts in
    // the logs folder.
    const QString startDir = !ui->leLogFile->text().isEmpty() && current.exists()
                                 ? current.absolutePath()
                                 : tunnelWorkDir() + QStringLiteral("/logs");
    const QString chosen = QFileDialog::getSaveFileName(this, QStringLiteral("Создайте файл для записи лога"), startDir,
                                                        QStringLiteral("Файлы лога (*.log);;Все файлы (*)"));
    if (chosen.isEmpty())
        return;
    ui->leLogFile->setText(chosen);
    // Only a missing file is opened, because WriteOnly would empty an existing log. The file
    // appears right away, even if the new path is never saved to the profile.
    if (!QFileInfo::exists(chosen)) {
        // Created with the usual permissions: the tunnel writes it and the user reads it.
        QFile file(chosen);
        file.open(QIODevice::WriteOnly);
        file.close();
    }
}

void ProfileForm::on_btnOpenLogFile_clicked()
{
    const QString name = profileName();
    if (name.isEmpty())
        return;
    auto* viewer = new LogViewerDialog(logPath(), QStringLiteral("Лог подключения ") + name, window());
    viewer->show();
}

void ProfileForm::showClientCertificate()
{
    const CertificateSummary cert = describeClientCert(clientCert);
    // An empty value without a certificate is the automatic choice and no problem. A named
    // certificate that isn't found, or a choice that fits several, is shown in red.
    const bool problem = cert.ambiguous || (!cert.found && !clientCert.isEmpty());
    // One line each, cut by a narrow window: the tool tips hold the whole texts.
    const QString text = clientCertificateChoiceText(clientCert, cert);
    ui->lblClientCert->setText(text);
    ui->lblClientCert->setStyleSheet(problem ? QStringLiteral("color: #b00020;") : QString());
    ui->lblClientCert->setToolTip(cert.found ? cert.subjectLine + QStringLiteral("\nИздатель: ") + cert.issuer +
                                                   QStringLiteral("\nОтпечаток: ") + cert.thumbprint
                                             : text);
    // The call below sets the flag along with the text, so it must come before the style is
    // chosen.
    bool warning = false;
    const QString validTo = clientCertificateValidityText(cert, &warning);
    ui->lblClientCertValidity->setText(validTo);
    ui->lblClientCertValidity->setToolTip(validTo);
    ui->lblClientCertValidity->setStyleSheet(warning ? QStringLiteral("color: #b00020; font-weight: bold;")
                                                     : QString());
    // The text is empty when no certificate was found, and the row is then hidden.
    ui->lblClientCertValidity->setVisible(!validTo.isEmpty());
}

void ProfileForm::on_btnChooseClientCert_clicked()
{
    // Token rows come through the module the profile names for its tokens (none: p11-kit's proxy).
    QString pkcs11Module;
    if (shownTunnel) {
        ProfileFile file(profileFile);
        file.load();
        pkcs11Module = file.value(shownTunnel->name(), QStringLiteral("pkcs11-module"));
    }
    const QString chosen = CertificatePickerDialog::choose(this, clientCert, pkcs11Module);
    // A null string changes nothing, while an empty one that is not null goes on and clears the
    // value, which the row shows as the automatic choice.
    if (chosen.isNull())
        return;
    // The store may have changed in the picker (an import) even when the choice did not.
    if (chosen != clientCert) {
        // No widget signal follows from setting this member, so the edit is marked by hand.
        clientCert = chosen;
        markEdited();
    }
    showClientCertificate();
}
