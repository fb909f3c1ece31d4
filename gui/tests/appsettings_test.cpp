// The control panel's own settings store: where it is, what it says, and its warnings.
#include "appsettingspath.h"
#include "dialoganswerer.h"
#include "guitestsupport.h"
#include "mainwindow.h"
#include "settings/qmainsettings.h"
#include "tunnels/profiletunnel.h"
#include "profiles/profilefile.h"
#include "profileworkspace.h"
#include "singleinstance.h"

#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QSettings>
#include <QSpinBox>
#include <QTcpServer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {
// The expected wording is spelled out here, so a change of the text in the panel shows up as a
// failing case.
const QString missingFilesTitle = QStringLiteral("Не найдены файлы");
const QString missingFilesText =
    QStringLiteral("Не удалось найти конфигурационный файл программы Veltrak, либо файл программы veltrak.");
} // namespace

// Puts back what a first-start case changes, also when a check ends the case early.
struct RestoredOnExit
{
    // Both variables are read when the object is made, so it has to be constructed before the case
    // changes them. The destructor also runs when a failing check returns early; it removes the
    // link to the tunnel program but not the program it points to, and deletes the store.
    const QByteArray home = qgetenv("HOME");
    const QByteArray configHome = qgetenv("XDG_CONFIG_HOME");
    ~RestoredOnExit()
    {
        QFile::remove(QCoreApplication::applicationDirPath() + QStringLiteral("/veltrak"));
        writeAppStore(QByteArray());
        qputenv("HOME", home);
        qputenv("XDG_CONFIG_HOME", configHome);
    }
};

// The cases share one pattern: write the store beside the test program, or remove it, then
// construct a MainWindow and compare the paths it took and the messages it showed. A
// DialogAnswerer is made before the window, because a modal message raised during construction
// would otherwise wait for a person. The store is a single file used by all cases, so each case
// that opens a window in this process sets it first.
class AppSettingsTest : public QObject
{
    Q_OBJECT

private slots:
    // Rewrites both files before each case and data row, at the same paths in the shared temporary
    // folder. The program is a plain file without execute permission, so the cases using it depend
    // on its existence and not on running it.
    void init()
    {
        QVERIFY(files.isValid());
        profile = files.filePath(QStringLiteral("veltrak.conf"));
        program = files.filePath(QStringLiteral("bin/veltrak"));
        writeFile(profile, "[A]\nremote-host = h\n");
        writeFile(program, "#!/bin/sh\n");
    }
    // The store lies beside the test program and not in the temporary folder, so it would outlive
    // the run if it were not removed here.
    void cleanupTestCase() { writeAppStore(QByteArray()); }

    // A first start after installing: no store yet. The panel comes up without a message, with the
    // tunnel beside it and the user's profile file, made empty for the owner only when missing.
    void firstStart_data()
    {
        QTest::addColumn<bool>("xdgConfigHomeSet");
        // In this row neither fresh-config nor the xdg folder inside it exists, so the panel has
        // to create the whole chain. In the other row the path falls back to .config in the home
        // folder.
        QTest::newRow("XDG_CONFIG_HOME set, not yet made") << true;
        QTest::newRow("XDG_CONFIG_HOME unset") << false;
    }

    void firstStart()
    {
        QFETCH(bool, xdgConfigHomeSet);
        // Empty text means no store file at all, which is what makes this a first start.
        writeAppStore(QByteArray());
        const QString home = files.filePath(QStringLiteral("fresh-home"));
        QVERIFY(QDir().mkpath(home));
        const RestoredOnExit restore;
        qputenv("HOME", QFile::encodeName(home));
        // The expected path is worked out independently of the panel: with the variable unset it
        // is fresh-home/.config, and the profile file is then
        // fresh-home/.config/veltrak/veltrak.conf.
        const QString configHome =
            xdgConfigHomeSet ? files.filePath(QStringLiteral("fresh-config/xdg")) : home + QStringLiteral("/.config");
        if (xdgConfigHomeSet)
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome));
        else
            qunsetenv("XDG_CONFIG_HOME");
        const QString profiles = configHome + QStringLiteral("/veltrak/veltrak.conf");
        const QString besideProgram = QCoreApplication::applicationDirPath() + QStringLiteral("/veltrak");
        // QFile::link does not replace an existing file, so a link left by an earlier run has to
        // go first.
        QFile::remove(besideProgram);
        QVERIFY(QFile::link(QStringLiteral(VELTRAK_PROGRAM), besideProgram));

        {
            DialogAnswerer answerer;
            MainWindow window;
            QVERIFY2(answerer.seen.isEmpty(), qPrintable(answerer.titles().join(", ")));
            QCOMPARE(window.tunnelProgramPath(), besideProgram);
            QCOMPARE(window.profileFilePath(), profiles);
            // readFile gives empty bytes for a missing file too. The permission check that follows
            // settles it, since a missing file has no permission bits.
            QCOMPARE(readFile(profiles), QByteArray());
            // Qt keeps owner, current user, group and others in one hex digit each, and 0x7777
            // keeps all four. Read and write for the owner therefore give 0x6600, and the folder's
            // ownerOnly gives 0x7700; a bit for group or others makes the comparison fail.
            QCOMPARE(QFile::permissions(profiles) & 0x7777,
                     QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
            const auto ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser |
                                   QFile::WriteUser | QFile::ExeUser;
            QCOMPARE(QFile::permissions(configHome + QStringLiteral("/veltrak")) & 0x7777, ownerOnly);
            // Here the configuration folder itself was missing too, so it must be as private as
            // the veltrak folder inside it.
            if (xdgConfigHomeSet)
                QCOMPARE(QFile::permissions(configHome) & 0x7777, ownerOnly);
            QVERIFY2(!QFile::exists(appStorePath()), "the store is written by the settings dialog only");

            // Adding a profile writes it to that file, and it starts from there.
            answerer.queueInput(QStringLiteral("Bank"));
            // The name has to be queued before the click, as the answerer cancels an input dialog
            // for which nothing is waiting.
            window.findChild<QPushButton*>(QStringLiteral("btnAddGroup"))->click();
            QCOMPARE(listEntries(groupsList(window)), QStringList({"Bank"}));
            window.findChild<QLineEdit*>(QStringLiteral("leRemoteHost"))->setText(QStringLiteral("127.0.0.1"));
            // Port 0 lets the system pick an unused port. The server is closed again before the
            // number is used, because the tunnel has to listen on that port itself.
            QTcpServer free;
            QVERIFY(free.listen(QHostAddress::LocalHost, 0));
            const int port = free.serverPort();
            free.close();
            window.findChild<QSpinBox*>(QStringLiteral("sbRemotePort"))->setValue(port);
            window.findChild<QSpinBox*>(QStringLiteral("sbLocalPort"))->setValue(port);
            window.findChild<QPushButton*>(QStringLiteral("btnSave"))->click();
            // Reads the file again through an object of its own, so the check covers what reached
            // the disk and not what the window holds in memory.
            ProfileFile written(profiles);
            QVERIFY(written.load());
            QCOMPARE(written.sections(), QStringList({"Bank"}));
            QCOMPARE(written.value(QStringLiteral("Bank"), QStringLiteral("remote-host")), QStringLiteral("127.0.0.1"));
            window.findChild<QAbstractButton*>(QStringLiteral("btnStart"))->click();
            ProfileTunnel* tunnel = window.tunnelFor(QStringLiteral("Bank"));
            QVERIFY(tunnel);
            QVERIFY(tunnel->isRunning());
            tunnel->stop();
            // The tunnel may take a while to end after stop(), so its state is polled for up to 10
            // seconds before the case goes on to the settings.
            QTRY_VERIFY_WITH_TIMEOUT(!tunnel->isRunning(), 10000);

            // The settings dialog shows the paths in use; saving writes them to the store.
            QMetaObject::invokeMethod(&window, "showMainSettings");
            QMainSettings* settings = window.settingsDialog();
            QCOMPARE(settings->findChild<QLineEdit*>(QStringLiteral("programPathEdit"))->text(), besideProgram);
            QCOMPARE(settings->findChild<QLineEdit*>(QStringLiteral("configPathEdit"))->text(), profiles);
            settings->findChild<QPushButton*>(QStringLiteral("saveButton"))->click();
            QCOMPARE(answerer.seen.last().text, QStringLiteral("Новые настройки применены"));
            // Looks through all messages recorded since the window was made, so a failed start of
            // the tunnel earlier in the case is caught here as well.
            QVERIFY2(!answerer.titles().contains(QStringLiteral("Невозможно запустить процесс")),
                     qPrintable(answerer.titles().join(", ")));
            QSettings store(appStorePath(), QSettings::IniFormat);
            QCOMPARE(store.value("Files/program").toString(), besideProgram);
            QCOMPARE(store.value("Files/config").toString(), profiles);
            QCOMPARE(listEntries(groupsList(window)), QStringList({"Bank"}));
        }
    }

    // A profile file that is already there is used as it is.
    void firstStartKeepsProfiles()
    {
        writeAppStore(QByteArray());
        // The variable points to the folder that guitestsupport.cpp made for this test program.
        // That holds only because RestoredOnExit has put it back after firstStart.
        const QString profiles = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/veltrak/veltrak.conf");
        writeFile(profiles, "; mine\n[A]\nremote-host = a\n");
        DialogAnswerer answerer;
        MainWindow window;
        QVERIFY2(answerer.seen.isEmpty(), qPrintable(answerer.titles().join(", ")));
        QCOMPARE(window.profileFilePath(), profiles);
        QCOMPARE(listEntries(groupsList(window)), QStringList({"A"}));
        // The comparison is byte for byte, so rewriting the file would show even if the profiles
        // stayed the same; the comment line at its top would be an easy loss.
        QCOMPARE(readFile(profiles), QByteArray("; mine\n[A]\nremote-host = a\n"));
    }

    void missingFiles_data()
    {
        QTest::addColumn<QByteArray>("store");
        QTest::addColumn<bool>("warned");
        // @P and @X stand for the profile and program paths. QtTest calls the data function before
        // init() has set them for the case, so the test body fills them in: "@P.missing" becomes
        // the path of veltrak.conf with ".missing" added, a file that does not exist.
        QTest::newRow("both exist") << QByteArray("[Files]\nconfig=@P\nprogram=@X\n") << false;
        // A store that exists but names no files does warn, unlike a first start, where there is
        // no store at all.
        QTest::newRow("autostart only") << QByteArray("[Files]\nautostart=2\n") << true;
        QTest::newRow("program missing") << QByteArray("[Files]\nconfig=@P\nprogram=@X.missing\n") << true;
        QTest::newRow("profile missing") << QByteArray("[Files]\nconfig=@P.missing\nprogram=@X\n") << true;
        QTest::newRow("neither exists") << QByteArray("[Files]\nconfig=@P.missing\nprogram=@X.missing\n") << true;
    }

    void missingFiles()
    {
        QFETCH(QByteArray, store);
        QFETCH(bool, warned);
        store.replace("@P", profile.toUtf8()).replace("@X", program.toUtf8());
        writeAppStore(store);

        DialogAnswerer answerer;
        MainWindow window;

        // One warning covers both files: when neither exists the count is still 1.
        QCOMPARE(answerer.titles().count(missingFilesTitle), warned ? 1 : 0);
        if (warned) {
            const auto box = answerer.seen.first();
            QCOMPARE(box.title, missingFilesTitle);
            QCOMPARE(box.text, missingFilesText);
            QCOMPARE(box.kind, QStringLiteral("warning"));
        }
        // The values read stay in effect whether or not the files exist.
        QSettings written(appStorePath(), QSettings::IniFormat);
        QCOMPARE(window.profileFilePath(), QDir::toNativeSeparators(written.value("Files/config").toString()));
        QCOMPARE(window.tunnelProgramPath(), QDir::toNativeSeparators(written.value("Files/program").toString()));
    }

    void nativeSeparators()
    {
        writeAppStore("[Files]\nconfig=C:/tools/veltrak.conf\nprogram=C:/tools/veltrak.exe\n");
        // The paths name files that need not exist, so the missing files warning can come up; the
        // answerer closes it and the constructor can go on.
        DialogAnswerer answerer;
        MainWindow window;
#ifdef Q_OS_WIN
        QCOMPARE(window.tunnelProgramPath(), QStringLiteral("C:\\tools\\veltrak.exe"));
        QCOMPARE(window.profileFilePath(), QStringLiteral("C:\\tools\\veltrak.conf"));
#else
        QCOMPARE(window.tunnelProgramPath(), QStringLiteral("C:/tools/veltrak.exe"));
        QCOMPARE(window.profileFilePath(), QStringLiteral("C:/tools/veltrak.conf"));
#endif
    }

    void otherWorkingDirectory()
    {
        writeAppStore("[Files]\nconfig=" + profile.toUtf8() + "\nprogram=" + program.toUtf8() + "\n");
        const QString before = QDir::currentPath();
        // The temporary folder has no config.txt, so a store looked up relative to the working
        // directory would not be found and the program path below would not match.
        QVERIFY(QDir::setCurrent(files.path()));
        DialogAnswerer answerer;
        {
            MainWindow window;
            QCOMPARE(window.tunnelProgramPath(), QDir::toNativeSeparators(program));
        }
        QDir::setCurrent(before);
        QVERIFY2(answerer.seen.isEmpty(), qPrintable(answerer.titles().join(", ")));
    }

    void storeLocation()
    {
        const QString user = files.filePath(QStringLiteral("home/.config"));
        // init() has created this folder along with the program in it, so it exists and can be
        // written.
        const QString programDir = files.filePath(QStringLiteral("bin"));
        // A folder that can be written keeps the store beside the program.
        QCOMPARE(appSettingsFilePathFor(programDir, user), programDir + QStringLiteral("/config.txt"));
        // An installed program's folder that cannot be written: the user's configuration folder.
        const QString installed = files.filePath(QStringLiteral("no-such-folder/bin"));
        QCOMPARE(appSettingsFilePathFor(installed, user), user + QStringLiteral("/Veltrak-gui/config.txt"));
        // A system folder, even one that root can write and that already has a store.
        QCOMPARE(appSettingsFilePathFor(QStringLiteral("/usr/bin"), user),
                 user + QStringLiteral("/Veltrak-gui/config.txt"));
        // The trailing slash must not hide that this is a system folder.
        QCOMPARE(appSettingsFilePathFor(QStringLiteral("/usr/local/bin/"), user),
                 user + QStringLiteral("/Veltrak-gui/config.txt"));
        // Root may write to a folder whatever its permission bits say, so the read-only cases mean
        // nothing under that account.
        if (geteuid() != 0) {
            const QString readOnly = files.filePath(QStringLiteral("readonly"));
            QDir().mkpath(readOnly);
            QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::ExeOwner);
            QCOMPARE(appSettingsFilePathFor(readOnly, user), user + QStringLiteral("/Veltrak-gui/config.txt"));
            // A store that is already there is used where it is.
            QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            writeFile(readOnly + QStringLiteral("/config.txt"), "[Files]\n");
            // The folder is closed again before the check. Left writable, it would give the same
            // path by the first rule, and the rule about an existing store would go untested.
            QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::ExeOwner);
            QCOMPARE(appSettingsFilePathFor(readOnly, user), readOnly + QStringLiteral("/config.txt"));
            // Write permission is given back so that the temporary folder can be emptied and
            // removed at the end.
            QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    }

    void savedSettingsTakeEffectAtOnce()
    {
        writeAppStore("[Files]\nconfig=" + profile.toUtf8() + "\nprogram=" + program.toUtf8() + "\n");
        const QString other = files.filePath(QStringLiteral("other.conf"));
        // The new file has other profiles than the one the window opened with, which holds only A.
        // Seeing B and C in the list proves that the file was loaded again and not just its path
        // stored.
        writeFile(other, "[B]\nremote-host = b\n[C]\nremote-host = c\n");
        DialogAnswerer answerer;
        MainWindow window;
        QMetaObject::invokeMethod(&window, "showMainSettings");
        QMainSettings* settings = window.settingsDialog();
        settings->findChildren<QLineEdit*>().value(1)->setText(other); // second row: the profile file
        // The save button is found by its caption, so this loop depends on the Russian text of the
        // dialog.
        for (QPushButton* button : settings->findChildren<QPushButton*>())
            if (button->text() == QStringLiteral("Сохранить"))
                button->click();
        QCOMPARE(answerer.seen.last().text, QStringLiteral("Новые настройки применены"));
        QCOMPARE(window.profileFilePath(), other);
        QCOMPARE(listEntries(window.findChild<QListWidget*>(QStringLiteral("lwGroups"))), QStringList({"B", "C"}));
    }

    // A second start of the panel shows the first one's window and ends.
    void onePanelPerUser()
    {
        // Real panel processes are started here. They inherit this program's environment with its
        // own home and runtime folders, so a panel the user has open is not involved.
        QProcess first;
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(QStringLiteral(VELTRAK_GUI_PROGRAM), QStringList());
        QVERIFY(first.waitForStarted());
        // The second panel may start only once the first one listens; started earlier, it could
        // find nobody and stay open as a panel of its own.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(SingleInstance::socketPath()), 10000);
        QProcess second;
        second.start(QStringLiteral(VELTRAK_GUI_PROGRAM), QStringList());
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(first.state(), QProcess::Running);
        // The first panel would run on after the test. It is killed and then waited for, since a
        // QProcess must not be destroyed while its program is running.
        first.kill();
        first.waitForFinished();
    }

private:
    // One folder serves the whole run and is deleted with the test object. Files written by one
    // case are still there in the next, which is why the cases use different names.
    QTemporaryDir files;
    QString profile;
    QString program;
};

QTEST_MAIN(AppSettingsTest)
#include "appsettings_test.moc"
