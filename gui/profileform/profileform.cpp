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

#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QListWidgetItem>
#include <QMessageBox>

#include <algorithm>

namespace {

// The tunnel's "log-level": 0 error, 1 warning, 2 info, 3 debug, 4 trace; the combo box lists the
// levels in that order, so its position is the number. Other numbers mean "error" to the tunnel,
// and a missing or unreadable number means "info".
constexpr int defaultLogLevel = 2;
constexpr int lowestLogLevel = 0;

int logLevelPosition(const ProfileFile& file, const QString& section)
{
    if (!file.contains(section, QStringLiteral("log-level")))
        return defaultLogLevel;
    bool ok = false;
    const uint number = file.value(section, QStringLiteral("log-level")).toUShort(&ok);
    if (!ok)
        return defaultLogLevel;
    return number <= 4 ? int(number) : lowestLogLevel;
}

// A default path as the form shows it: the home folder as "~", so the file name stays in view.
QString shortPath(const QString& path)
{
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
    if (file.size() > tailBytes)
        file.seek(file.size() - tailBytes);
    QStringList all = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return all.mid(std::max(0, int(all.size()) - lines)).join(QLatin1Char('\n'));
}

// Keys whose empty value is left out of the file: the tunnel then uses its default (for "cn": the
// remote address, as the field's tool tip says; a present but empty "cn" would expect "").
const QStringList optionalKeys = {QStringLiteral("cn"),           QStringLiteral("cert-filename"),
                                  QStringLiteral("key-filename"), QStringLiteral("dh-filename"),
                                  QStringLiteral("client-cert"),  QStringLiteral("panel-autostart"),
                                  QStringLiteral("proxy")};

} // namespace

ProfileForm::ProfileForm(QWidget* parent) : QWidget(parent), ui(new Ui::ProfileForm)
{
    ui->setupUi(this);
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

void ProfileForm::watchEdits()
{
    for (QLineEdit* field : {ui->leRemoteHost, ui->leLocalHost, ui->leCommonName, ui->leLogFile, ui->leCertFile,
                             ui->leKeyFile, ui->leDhFile, ui->leProxyAddress, ui->leProxyUser, ui->leProxyPassword})
        connect(field, &QLineEdit::textChanged, this, &ProfileForm::markEdited);
    for (QSpinBox* port : {ui->sbRemotePort, ui->sbLocalPort})
        connect(port, QOverload<int>::of(&QSpinBox::valueChanged), this, &ProfileForm::markEdited);
    connect(ui->cbLogLevel, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &ProfileForm::markEdited);
    connect(ui->cbAutostart, &QCheckBox::toggled, this, &ProfileForm::markEdited);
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

void ProfileForm::showProfile(ProfileTunnel* tunnel, const QString& profilePath)
{
    if (shownTunnel)
        shownTunnel->disconnect(this);
    shownTunnel = tunnel;
    profileFile = profilePath;
    const QString name = tunnel->name();

    ProfileFile file(profilePath);
    file.load();
    const auto value = [&](const char* key) { return file.value(name, QLatin1String(key)); };
    loading = true;
    ui->leRemoteHost->setText(value("remote-host"));
    ui->sbRemotePort->setValue(value("remote-port").toInt());
    ui->leLocalHost->setText(value("local-host"));
    ui->sbLocalPort->setValue(value("local-port").toInt());
    ui->leCommonName->setText(value("cn"));
    ui->leLogFile->setText(value("log-file"));
    ui->cbLogLevel->setCurrentIndex(logLevelPosition(file, name));
    ui->leCertFile->setText(value("cert-filename"));
    ui->leKeyFile->setText(value("key-filename"));
    ui->leDhFile->setText(value("dh-filename"));
    ui->cbAutostart->setChecked(value("panel-autostart") == QLatin1String("1"));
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
    ui->leLogFile->setPlaceholderText(shortPath(logPath()));

    loadedValues.clear();
    for (const auto& field : formValues())
        loadedValues.insert(field.first, field.second);
    edited = false;
    connect(tunnel, &ProfileTunnel::stateChanged, this, &ProfileForm::showTunnelState);
    showTunnelState();
}

void ProfileForm::reloadUnlessEdited()
{
    if (shownTunnel && !edited)
        showProfile(shownTunnel, profileFile);
}

void ProfileForm::clear()
{
    if (shownTunnel)
        shownTunnel->disconnect(this);
    shownTunnel = nullptr;
    loading = true;
    for (QLineEdit* field : {ui->leRemoteHost, ui->leLocalHost, ui->leCommonName, ui->leLogFile, ui->leCertFile,
                             ui->leKeyFile, ui->leDhFile, ui->leProxyAddress, ui->leProxyUser, ui->leProxyPassword})
        field->clear();
    ui->sbRemotePort->setValue(0);
    ui->sbLocalPort->setValue(0);
    ui->cbLogLevel->setCurrentIndex(defaultLogLevel);
    ui->cbAutostart->setChecked(false);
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
    const bool inError =
        shownTunnel && shownTunnel->state() == ProfileTunnel::State::Error && !shownTunnel->recentErrors().isEmpty();
    ui->btnDetails->setVisible(inError);
    ui->btnAddRoot->setVisible(inError && TunnelTexts::wantsRootCertificate(shownTunnel->recentErrors().last().kind));
    showStateLine();
    if (!shownTunnel)
        return;
    const auto errors = shownTunnel->recentErrors();
    for (auto entry = errors.crbegin(); entry != errors.crend(); ++entry) {
        auto* item = new QListWidgetItem(entry->time.toString(QStringLiteral("dd.MM HH:mm:ss")) + QStringLiteral("  ") +
                                         entry->explanation);
        item->setToolTip(entry->text);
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
    if (profileFile.isEmpty())
        return false;
    if (ui->sbRemotePort->value() == 0 || ui->sbLocalPort->value() == 0) {
        QMessageBox::warning(this, QStringLiteral("Ошибка сохранения"),
                             QStringLiteral("Настройки подключения не сохранены:\nукажите порт (1–65535)"),
                             QMessageBox::Ok);
        return false;
    }

    const QList<QPair<QString, QString>> fields = formValues();
    ProfileFile file(profileFile);
    QString error;
    bool written = file.load(&error);
    const bool newSection = written && !file.hasSection(name);
    if (newSection)
        written = file.addSection(name);
    for (auto field = fields.cbegin(); written && field != fields.cend(); ++field) {
        // A value the user left as it was read is not written back: the file may have changed
        // it since (by hand, by veltrak-certs), and the form's copy is the stale one.
        if (!newSection && loadedValues.value(field->first) == field->second)
            continue;
        if (optionalKeys.contains(field->first) && field->second.isEmpty()) {
            file.removeKey(name, field->first);
            continue;
        }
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
    for (const auto& field : fields)
        loadedValues.insert(field.first, field.second);
    edited = false;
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

QList<QPair<QString, QString>> ProfileForm::formValues() const
{
    return {
        {QStringLiteral("remote-host"), ui->leRemoteHost->text()},
        {QStringLiteral("remote-port"), QString::number(ui->sbRemotePort->value())},
        {QStringLiteral("local-host"), ui->leLocalHost->text()},
        {QStringLiteral("local-port"), QString::number(ui->sbLocalPort->value())},
        {QStringLiteral("cn"), ui->leCommonName->text()},
        {QStringLiteral("log-file"), ui->leLogFile->text()},
        {QStringLiteral("log-level"), QString::number(std::max(ui->cbLogLevel->currentIndex(), lowestLogLevel))},
        {QStringLiteral("cert-filename"), ui->leCertFile->text()},
        {QStringLiteral("key-filename"), ui->leKeyFile->text()},
        {QStringLiteral("dh-filename"), ui->leDhFile->text()},
        {QStringLiteral("client-cert"), clientCert},
        {QStringLiteral("panel-autostart"), ui->cbAutostart->isChecked() ? QStringLiteral("1") : QString()},
        {QStringLiteral("proxy"),
         ProxySetting{ui->leProxyAddress->text(), ui->leProxyUser->text(), ui->leProxyPassword->text()}
             .toProfileValue()},
    };
}

void ProfileForm::on_btnSave_clicked()
{
    if (save())
        ui->leLogFile->setPlaceholderText(shortPath(logPath()));
}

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
    const QString startDir = !ui->leLogFile->text().isEmpty() && current.exists()
                                 ? current.absolutePath()
                                 : tunnelWorkDir() + QStringLiteral("/logs");
    const QString chosen = QFileDialog::getSaveFileName(this, QStringLiteral("Создайте файл для записи лога"), startDir,
                                                        QStringLiteral("Файлы лога (*.log);;Все файлы (*)"));
    if (chosen.isEmpty())
        return;
    ui->leLogFile->setText(chosen);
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
    const bool problem = cert.ambiguous || (!cert.found && !clientCert.isEmpty());
    // One line each, cut by a narrow window: the tool tips hold the whole texts.
    const QString text = clientCertificateChoiceText(clientCert, cert);
    ui->lblClientCert->setText(text);
    ui->lblClientCert->setStyleSheet(problem ? QStringLiteral("color: #b00020;") : QString());
    ui->lblClientCert->setToolTip(cert.found ? cert.subjectLine + QStringLiteral("\nИздатель: ") + cert.issuer +
                                                   QStringLiteral("\nОтпечаток: ") + cert.thumbprint
                                             : text);
    bool warning = false;
    const QString validTo = clientCertificateValidityText(cert, &warning);
    ui->lblClientCertValidity->setText(validTo);
    ui->lblClientCertValidity->setToolTip(validTo);
    ui->lblClientCertValidity->setStyleSheet(warning ? QStringLiteral("color: #b00020; font-weight: bold;")
                                                     : QString());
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
    if (chosen.isNull())
        return;
    // The store may have changed in the picker (an import) even when the choice did not.
    if (chosen != clientCert) {
        clientCert = chosen;
        markEdited();
    }
    showClientCertificate();
}
