// The connection list and the profile editor against a real profile file, read back by the
// control panel and by the tunnel itself.
#include "dialoganswerer.h"
#include "guitestsupport.h"
#include "mainwindow.h"
#include "tunnels/profiletunnel.h"
#include "profileworkspace.h"
#include "logviewer/logviewerdialog.h"
#include "profile_keys.h"
#include "profileform/profileform.h"

#include <QAction>
#include <QComboBox>
#include <QFileInfo>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QtTest>

namespace {

const QString badName = QStringLiteral(
    "Некорректное название подключение!\nСтрока содержит неподдерживаемые символы\nВведите другое название:");
const QString levelNames[] = {"error", "warning", "info", "debug", "trace"};

struct Window
{
    explicit Window(const ProfileWorkspace&)
    {
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            qWarning("main window not exposed");
    }
    QLineEdit* field(const char* name) const { return window.findChild<QLineEdit*>(QLatin1String(name)); }
    QSpinBox* port(const char* name) const { return window.findChild<QSpinBox*>(QLatin1String(name)); }
    // A port the profile does not give shows blank.
    QString portText(const char* name) const
    {
        return port(name)->value() ? QString::number(port(name)->value()) : QString();
    }
    QComboBox* level() const { return window.findChild<QComboBox*>(QStringLiteral("cbLogLevel")); }
    QListWidget* list() const { return groupsList(window); }
    void click(const char* button) const { window.findChild<QAbstractButton*>(QLatin1String(button))->click(); }
    void select(const QString& name) const
    {
        QListWidgetItem* item = list()->findItems(name, Qt::MatchExactly).value(0);
        QVERIFY(item);
        const QRect rect = list()->visualItemRect(item);
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    }
    void doubleClick(const QString& name) const
    {
        QListWidgetItem* item = list()->findItems(name, Qt::MatchExactly).value(0);
        const QPoint at = list()->visualItemRect(item).center();
        // A double click is a press, a release and a double-click event on the same spot.
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseDClick(list()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }
    QAction* menuAction(const char* text) const
    {
        for (QAction* action : window.findChildren<QAction*>())
            for (QWidget* owner : action->associatedWidgets())
                if (auto* menu = qobject_cast<QMenu*>(owner))
                    if (menu->title() == QStringLiteral("Context menu") && action->text() == QString::fromUtf8(text))
                        return action;
        return nullptr;
    }
    QStringList fields() const
    {
        return {field("leRemoteHost")->text(), portText("sbRemotePort"),      field("leLocalHost")->text(),
                portText("sbLocalPort"),       field("leCommonName")->text(), field("leLogFile")->text(),
                level()->currentText()};
    }

    MainWindow window;
};

const QByteArray threeProfiles = "; profiles of the office\n"
                                 "[B]\n"
                                 "remote-host = b.example\n"
                                 "remote-port = 443\n"
                                 "local-host = 127.0.0.1\n"
                                 "local-port = 8082\n"
                                 "cert-filename = certs/b.crt\n"
                                 "key-filename = certs/b.key\n"
                                 "dh-filename = certs/b-dh.pem\n"
                                 "\n"
                                 "[A]\n"
                                 "remote-host = a.example\n"
                                 "remote-port = 1443\n"
                                 "local-host = 127.0.0.1\n"
                                 "local-port = 8081\n"
                                 "cn = a-server\n"
                                 "log-file = logs/a.log\n"
                                 "log-level = 3\n"
                                 "\n"
                                 "[C]\n"
                                 "remote-host = c.example\n"
                                 "remote-port = 443\n"
                                 "local-host = 127.0.0.1\n"
                                 "local-port = 8083\n";

} // namespace

// Stands in for the desktop's viewer: records the files it is asked to open.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    explicit UrlCatcher(QStringList* record) : opened(record) {}

public slots:
    void open(const QUrl& url) { opened->append(url.toLocalFile()); }

private:
    QStringList* opened;
};

class ProfileEditorTest : public QObject
{
    Q_OBJECT

private slots:
    void init() { answerer = new DialogAnswerer(this); }
    void cleanup() { delete answerer; }

    void listedSortedFirstShown()
    {
        ProfileWorkspace files(threeProfiles);
        Window w(files);
        QCOMPARE(listEntries(w.list()), QStringList({"A", "B", "C"}));
        QCOMPARE(w.list()->currentItem()->text(), QStringLiteral("A"));
        QCOMPARE(w.fields(),
                 QStringList({"a.example", "1443", "127.0.0.1", "8081", "a-server", "logs/a.log", "debug"}));
        QVERIFY(answerer->seen.isEmpty());

        w.select(QStringLiteral("B"));
        QCOMPARE(w.fields(), QStringList({"b.example", "443", "127.0.0.1", "8082", "", "", "info"}));

        QMenu* menu = nullptr;
        for (QMenu* m : w.window.findChildren<QMenu*>())
            if (m->title() == QStringLiteral("Context menu"))
                menu = m;
        QVERIFY(menu);
        QCOMPARE(menu->actions().size(), 2);
        QCOMPARE(menu->actions()[0]->text(), QStringLiteral("Переименовать"));
        QCOMPARE(menu->actions()[1]->text(), QStringLiteral("Удалить"));
        QCOMPARE(w.list()->contextMenuPolicy(), Qt::CustomContextMenu);
    }

    // What the tunnel reads as "log-level", and how the level list shows it.
    void logLevels_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("absent") << QByteArray() << "info";
        QTest::newRow("0") << QByteArray("0") << "error";
        QTest::newRow("1") << QByteArray("1") << "warning";
        QTest::newRow("2") << QByteArray("2") << "info";
        QTest::newRow("3") << QByteArray("3") << "debug";
        QTest::newRow("4") << QByteArray("4") << "trace";
        QTest::newRow("7") << QByteArray("7") << "error";
        QTest::newRow("not a number") << QByteArray("loud") << "info";
    }

    void logLevels()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QString, shown);
        QByteArray text = "[L]\nremote-host = h\nremote-port = 1\nlocal-host = 127.0.0.1\nlocal-port = 0\n";
        if (!stored.isNull())
            text += "log-level = " + stored + "\n";
        ProfileWorkspace files(text);
        {
            Window w(files);
            QCOMPARE(w.level()->currentText(), shown);
        }
        // The tunnel means the same level by the same number.
        QVERIFY2(files.tunnelReport(QStringLiteral("L")).contains(QStringLiteral("level: ") + shown),
                 qPrintable(files.tunnelReport(QStringLiteral("L"))));
    }

    void roundTripThroughTheTunnel_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("values"); // remote host, remote port, cn, log file, level
        QTest::addColumn<QString>("reportedLog");

        QTest::newRow("blank in the name")
            << "Office tunnel" << QStringList({"gost.example.ru", "443", "gost.example.ru", "logs/office.log", "info"})
            << "logs/office.log";
        QTest::newRow("Cyrillic") << "Туннель"
                                  << QStringList({"сервер.рф", "8443", "Сервер", "журналы/туннель.log", "debug"})
                                  << "журналы/туннель.log";
        // A blank server name leaves the tunnel's default, the remote address.
        QTest::newRow("General") << "General" << QStringList({"10.0.0.1", "443", "", "", "warning"})
                                 << "logs/General.log";
        QTest::newRow("Windows path") << "win"
                                      << QStringList({"host", "443", "host\\name",
                                                      "C:\\Program Files\\Veltrak\\logs\\win.log", "trace"})
                                      << "C:\\Program Files\\Veltrak\\logs\\win.log";
        QTest::newRow("semicolon and comma")
            << "a;b,c" << QStringList({"h;1,2", "443", "x=1;y=2,z \"q\"", "logs/a;b,c.log", "error"})
            << "logs/a;b,c.log";
    }

    void roundTripThroughTheTunnel()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, values);
        QFETCH(QString, reportedLog);

        ProfileWorkspace files("; kept comment\n[Other]\nremote-host = o\nremote-port = 1\nlocal-host = 127.0.0.1\n"
                               "local-port = 0\n");
        {
            Window w(files);
            answerer->queueInput(name);
            w.click("btnAddGroup");
            QCOMPARE(w.list()->currentItem()->text(), name);
            w.field("leRemoteHost")->setText(values[0]);
            w.port("sbRemotePort")->setValue(values[1].toInt());
            w.field("leLocalHost")->setText(QStringLiteral("127.0.0.1"));
            w.port("sbLocalPort")->setValue(18080);
            w.field("leCommonName")->setText(values[2]);
            w.field("leLogFile")->setText(values[3]);
            w.level()->setCurrentText(values[4]);
            w.click("btnSave");
            QCOMPARE(answerer->seen.size(), 1); // only the name was asked
        }
        QVERIFY(files.profileText().startsWith("; kept comment\n[Other]\n"));

        // The control panel reads back what it wrote...
        {
            Window w(files);
            QVERIFY(listEntries(w.list()).contains(name));
            w.select(name);
            QCOMPARE(w.fields(),
                     QStringList({values[0], values[1], "127.0.0.1", "18080", values[2], values[3], values[4]}));
        }
        // ...and so does the tunnel, under the same name.
        const QString report = files.tunnelReport(name);
        for (const QString& line :
             {QStringLiteral("section: ") + name, QStringLiteral("remote: ") + values[0] + ":" + values[1],
              QStringLiteral("cname: ") + (values[2].isEmpty() ? values[0] : values[2]) + "\n",
              QStringLiteral("log: ") + reportedLog + "\n", QStringLiteral("level: ") + values[4],
              QStringLiteral("local: 127.0.0.1:18080")})
            QVERIFY2(report.contains(line), qPrintable(line + "\n---\n" + report));
    }

    void proxyFieldsReachTheTunnelAndThePasswordStaysPrivate()
    {
        ProfileWorkspace files(threeProfiles);
        {
            Window w(files);
            w.select(QStringLiteral("A"));
            QCOMPARE(w.field("leProxyPassword")->echoMode(), QLineEdit::Password);
            w.field("leProxyAddress")->setText(QStringLiteral("10.0.0.1:3128"));
            w.field("leProxyUser")->setText(QStringLiteral("CORP\\alice"));
            w.field("leProxyPassword")->setText(QStringLiteral("p@ss:w0rd"));
            w.click("btnSave");
            QCOMPARE(answerer->seen.size(), 0);
        }
        QVERIFY2(files.profileText().contains("proxy=http://CORP%5Calice:p%40ss%3Aw0rd@10.0.0.1:3128\n"),
                 files.profileText().constData());
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                          QFile::WriteOther | QFile::ExeOther;
        QCOMPARE(QFileInfo(files.profilePath()).permissions() & others, QFile::Permissions());
        {
            Window w(files);
            w.select(QStringLiteral("A"));
            QCOMPARE(w.field("leProxyAddress")->text(), QStringLiteral("10.0.0.1:3128"));
            QCOMPARE(w.field("leProxyUser")->text(), QStringLiteral("CORP\\alice"));
            QCOMPARE(w.field("leProxyPassword")->text(), QStringLiteral("p@ss:w0rd"));
            // An emptied address removes the key: direct again.
            w.field("leProxyAddress")->clear();
            w.click("btnSave");
        }
        QVERIFY(!files.profileText().contains("proxy"));
    }

    // The form edits every key the table gives the panel, and no other key of the table.
    void everyPanelKeyOfTheTableHasAField()
    {
        ProfileWorkspace files(threeProfiles);
        Window w(files);
        auto* form = w.window.findChild<ProfileForm*>();
        QVERIFY(form);
        QStringList expected;
        for (const auto& row : veltrak::profile::keys)
            if (row.panel_field)
                expected << QString::fromUtf8(row.name.data(), int(row.name.size()));
        QStringList bound;
        for (const QString& key : form->fieldKeys())
            if (veltrak::profile::find_key(key.toStdString()))
                bound << key;
        QCOMPARE(bound, expected);
    }

    void connectTimeoutFieldTakesItsRangeAndDefaultFromTheTable()
    {
        ProfileWorkspace files(threeProfiles);
        const auto& row = veltrak::profile::key("connect-timeout");
        {
            Window w(files);
            w.select(QStringLiteral("A"));
            QSpinBox* timeout = w.port("sbConnectTimeout");
            QCOMPARE(timeout->minimum(), int(row.minimum));
            QCOMPARE(timeout->maximum(), int(row.maximum));
            QCOMPARE(timeout->value(), int(veltrak::profile::default_number(row)));
            timeout->setValue(25);
            w.click("btnSave");
            QCOMPARE(answerer->seen.size(), 0);
        }
        QVERIFY2(files.profileText().contains("connect-timeout=25\n"), files.profileText().constData());
        QVERIFY2(files.tunnelReport(QStringLiteral("A")).contains(QStringLiteral("connect-timeout: 25\n")),
                 qPrintable(files.tunnelReport(QStringLiteral("A"))));
        {
            Window w(files);
            w.select(QStringLiteral("A"));
            QCOMPARE(w.port("sbConnectTimeout")->value(), 25);
            // Back to the default: the key goes, the tunnel's default holds.
            w.port("sbConnectTimeout")->setValue(int(veltrak::profile::default_number(row)));
            w.click("btnSave");
        }
        QVERIFY2(!files.profileText().contains("connect-timeout"), files.profileText().constData());
    }

    void tunnelReportsTheProxyWithoutItsPassword()
    {
        ProfileWorkspace files(threeProfiles);
        {
            Window w(files);
            w.select(QStringLiteral("A"));
            w.field("leProxyAddress")->setText(QStringLiteral("[::1]:3128"));
            w.field("leProxyUser")->setText(QStringLiteral("alice"));
            w.field("leProxyPassword")->setText(QStringLiteral("Secr3t"));
            w.click("btnSave");
        }
        const QString report = files.tunnelReport(QStringLiteral("A"));
        QVERIFY2(report.contains(QStringLiteral("proxy: http://alice:***@[::1]:3128")), qPrintable(report));
        QVERIFY2(!report.contains(QStringLiteral("Secr3t")), qPrintable(report));
        QVERIFY2(!report.contains(QStringLiteral("others can read it")), qPrintable(report));
    }

    void addRefusesTakenAndUnselectableNames()
    {
        ProfileWorkspace files(threeProfiles);
        Window w(files);
        answerer->queueInput(QStringLiteral("A"));
        answerer->queueInput(QString());
        answerer->queueInput(QStringLiteral("x.y"));
        answerer->queueInput(QStringLiteral("Connection")); // unused suggestion prefix alone is a fine name
        w.click("btnAddGroup");

        QCOMPARE(answerer->seen.size(), 4);
        for (const auto& asked : answerer->seen) {
            QCOMPARE(asked.kind, QStringLiteral("input"));
            QCOMPARE(asked.title, QStringLiteral("Ввод названия нового подключения"));
            QCOMPARE(asked.initialText, QStringLiteral("Connection1"));
        }
        QCOMPARE(answerer->seen[0].text, QStringLiteral("Введите название нового подключения"));
        QCOMPARE(answerer->seen[1].text,
                 QStringLiteral("Подключение с таким названием уже существует!\nВведите другое название"));
        QCOMPARE(answerer->seen[2].text, badName);
        QCOMPARE(answerer->seen[3].text, badName);
        QCOMPARE(listEntries(w.list()), QStringList({"A", "B", "C", "Connection"}));
        QCOMPARE(w.list()->currentItem()->text(), QStringLiteral("Connection"));
        QCOMPARE(w.fields(), QStringList({"", "", "", "", "", "", "info"}));
        QCOMPARE(files.profileText(), threeProfiles); // written only by Save

        // The next suggestion follows the largest number in use.
        answerer->queueInput(QStringLiteral("Connection7"));
        w.click("btnAddGroup");
        w.click("btnAddGroup"); // cancelled: nothing changes
        QCOMPARE(answerer->seen.last().initialText, QStringLiteral("Connection8"));
        QCOMPARE(listEntries(w.list()).size(), 5);
    }

    void namesOfEntriesBeforeTheFirstSectionAreTaken()
    {
        // The tunnel's reader would see a section "top" and the entry "top" as one name twice.
        const QByteArray text = "top = 1\n[B]\nremote-host = b.example\nremote-port = 443\n";
        ProfileWorkspace files(text);
        Window w(files);
        answerer->queueInput(QStringLiteral("top"));
        answerer->queueInput(QStringLiteral("D"));
        w.click("btnAddGroup");
        QCOMPARE(answerer->seen.size(), 2);
        QCOMPARE(answerer->seen[1].text,
                 QStringLiteral("Подключение с таким названием уже существует!\nВведите другое название"));
        QCOMPARE(listEntries(w.list()), QStringList({"B", "D"}));

        w.select(QStringLiteral("B"));
        answerer->queueInput(QStringLiteral("top"));
        answerer->queueInput(QStringLiteral("E"));
        w.menuAction("Переименовать")->trigger();
        QCOMPARE(answerer->seen.size(), 4);
        QCOMPARE(answerer->seen[3].text,
                 QStringLiteral("Подключение с таким названием уже существует!\nВведите другое название:"));
        QCOMPARE(listEntries(w.list()), QStringList({"E", "D"}));
        QVERIFY(files.profileText().startsWith("top = 1\n[E]\n"));
    }

    void renameRefusalsAndCommit()
    {
        ProfileWorkspace files(threeProfiles);
        Window w(files);
        w.select(QStringLiteral("B"));
        // An unsaved edit goes with a rename from the context menu (a click on the entry reloads it).
        w.port("sbRemotePort")->setValue(8443);

        // Renaming takes the names adding takes: blanks and commas too, no dot, not empty.
        answerer->queueInput(QStringLiteral("A"));
        answerer->queueInput(QStringLiteral("new.name"));
        answerer->queueInput(QString());
        answerer->queueInput(QStringLiteral(" leading blank"));
        answerer->queueInput(QStringLiteral("Б-офис, 2"));
        w.menuAction("Переименовать")->trigger();

        QCOMPARE(answerer->seen.size(), 5);
        QCOMPARE(answerer->seen[0].title, QStringLiteral("Изменение названия подключения"));
        QCOMPARE(answerer->seen[0].text, QStringLiteral("Введите новое название подключения:"));
        QCOMPARE(answerer->seen[1].text,
                 QStringLiteral("Подключение с таким названием уже существует!\nВведите другое название:"));
        for (int i = 2; i < 5; ++i)
            QCOMPARE(answerer->seen[i].text, badName);
        for (const auto& asked : answerer->seen)
            QCOMPARE(asked.initialText, QStringLiteral("B")); // reset to the old name after each refusal

        QCOMPARE(listEntries(w.list()), QStringList({"A", "Б-офис, 2", "C"}));
        QCOMPARE(w.window.tunnelFor(QStringLiteral("Б-офис, 2"))->name(), QStringLiteral("Б-офис, 2"));
        QVERIFY(!w.window.tunnelFor(QStringLiteral("B")));

        const QByteArray text = files.profileText();
        QVERIFY(text.startsWith("; profiles of the office\n[Б-офис, 2]\n"));
        for (const QByteArray kept :
             {"cert-filename = certs/b.crt", "key-filename = certs/b.key", "dh-filename = certs/b-dh.pem"})
            QVERIFY2(text.contains(kept), kept.constData());
        QVERIFY(!text.contains("[B]"));
        const QString report = files.tunnelReport(QStringLiteral("Б-офис, 2"));
        QVERIFY2(report.contains(QStringLiteral("remote: b.example:8443")), qPrintable(report));
        QVERIFY2(report.contains(QStringLiteral("cert: certs/b.crt")), qPrintable(report));
    }

    // Ctrl+N adds, F2 renames, Ctrl+S saves, Delete on the list asks.
    void keyboardShortcuts()
    {
        ProfileWorkspace files(threeProfiles);
        Window w(files);
        w.window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w.window));
        QTest::keyClick(&w.window, Qt::Key_N, Qt::ControlModifier);
        QCOMPARE(answerer->seen.size(), 1);
        QCOMPARE(answerer->seen.last().title, QStringLiteral("Ввод названия нового подключения"));

        w.select(QStringLiteral("B"));
        // A closed dialog leaves the window inactive on this platform; shortcuts need it active.
        w.window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w.window));
        QTest::keyClick(w.list(), Qt::Key_F2);
        QCOMPARE(answerer->seen.size(), 2);
        QCOMPARE(answerer->seen.last().title, QStringLiteral("Изменение названия подключения"));
        QCOMPARE(answerer->seen.last().initialText, QStringLiteral("B"));

        w.field("leRemoteHost")->setText(QStringLiteral("saved.example"));
        w.window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w.window));
        QTest::keyClick(w.field("leRemoteHost"), Qt::Key_S, Qt::ControlModifier);
        QVERIFY(files.profileText().contains("remote-host = saved.example\n"));

        w.list()->setFocus();
        QTest::keyClick(w.list(), Qt::Key_Delete);
        QCOMPARE(answerer->seen.last().title, QStringLiteral("Удаление подключения"));
        QCOMPARE(listEntries(w.list()), QStringList({"A", "B", "C"})); // answered No
    }

    // The file changed outside the panel: choosing the entry shows the change, and a save of
    // other fields leaves it as it is.
    void changesMadeOutsideAreReloadedAndNeverOverwritten()
    {
        ProfileWorkspace files(threeProfiles);
        Window w(files);
        w.select(QStringLiteral("B"));
        QByteArray text = files.profileText();
        text.replace("remote-host = b.example", "remote-host = edited-by-hand.example");
        writeFile(files.profilePath(), text);
        w.select(QStringLiteral("B"));
        QCOMPARE(w.field("leRemoteHost")->text(), QStringLiteral("edited-by-hand.example"));

        // Changed again behind an open form: only what the user changed is written.
        text.replace("remote-port = 443\nlocal-host = 127.0.0.1\nlocal-port = 8082",
                     "remote-port = 443\nlocal-host = 127.0.0.1\nlocal-port = 8082\nclient-cert = 0123abcd");
        text.replace("remote-host = edited-by-hand.example", "remote-host = second-edit.example");
        writeFile(files.profilePath(), text);
        w.port("sbLocalPort")->setValue(9092);
        w.click("btnSave");
        const QByteArray saved = files.profileText();
        QVERIFY2(saved.contains("remote-host = second-edit.example\n"), saved.constData());
        QVERIFY2(saved.contains("client-cert = 0123abcd\n"), saved.constData());
        QVERIFY2(saved.contains("local-port = 9092\n"), saved.constData());
    }

    void renameToTheSameNameWritesNothing()
    {
        ProfileWorkspace files(threeProfiles);
        Window w(files);
        w.field("leRemoteHost")->setText(QStringLiteral("edited"));
        answerer->queueInput(QStringLiteral("A"));
        w.doubleClick(QStringLiteral("A"));
        QCOMPARE(answerer->seen.size(), 1);
        QCOMPARE(files.profileText(), threeProfiles);
    }

    void deleteCurrentAndLast()
    {
        ProfileWorkspace files(threeProfiles);
        Window w(files);
        w.select(QStringLiteral("B"));
        w.click("btnDeletegroup"); // asked, and No keeps it
        QCOMPARE(listEntries(w.list()), QStringList({"A", "B", "C"}));
        answerer->queueButton(QMessageBox::Yes);
        w.click("btnDeletegroup");
        QCOMPARE(answerer->seen.value(1).title, QStringLiteral("Удаление подключения"));
        QCOMPARE(answerer->seen.value(1).text, QStringLiteral("Удалить подключение B?"));
        QCOMPARE(listEntries(w.list()), QStringList({"A", "C"}));
        QCOMPARE(w.list()->currentItem()->text(), QStringLiteral("A"));
        QCOMPARE(w.field("leRemoteHost")->text(), QStringLiteral("a.example"));
        QVERIFY(!files.profileText().contains("[B]"));
        QVERIFY(files.profileText().startsWith("; profiles of the office\n[A]\n"));

        answerer->queueButton(QMessageBox::Yes);
        w.menuAction("Удалить")->trigger(); // row 0: the new first entry becomes current
        QCOMPARE(listEntries(w.list()), QStringList({"C"}));
        QCOMPARE(w.field("leRemoteHost")->text(), QStringLiteral("c.example"));
        answerer->queueButton(QMessageBox::Yes);
        QApplication::setActiveWindow(&w.window);
        w.list()->setFocus();
        QTRY_VERIFY(w.list()->hasFocus());
        QTest::keyClick(w.list(), Qt::Key_Delete); // the Delete key asks the same
        QVERIFY(listEntries(w.list()).isEmpty());
        QVERIFY(w.field("leRemoteHost")->text().isEmpty());
        QCOMPARE(files.profileText(), QByteArray("; profiles of the office\n"));
        w.click("btnDeletegroup"); // empty list: nothing happens
        w.click("btnSave");
        QCOMPARE(answerer->seen.size(), 4);
    }

    void savingWithoutProfileFile()
    {
        ProfileWorkspace files(threeProfiles);
        Window w(files);
        QFile::remove(files.profilePath());
        answerer->queueButton(QMessageBox::No);
        w.click("btnSave");
        QCOMPARE(answerer->seen.size(), 1);
        QCOMPARE(answerer->seen[0].title, QStringLiteral("Не найдены файлы"));
        QCOMPARE(answerer->seen[0].text,
                 QStringLiteral("Не удалось найти конфигурационный файл программы, либо файл программы veltrak.\n"
                                "Показать окно настроек для выбора файлов?"));
        // The save goes on and creates the file.
        QVERIFY(files.profileText().contains("[A]\n"));
    }

    void unreadableProfileIsReportedAndKept()
    {
        const QByteArray broken = "[A]\nremote-host = a\nremote-host = b\n";
        ProfileWorkspace files(broken);
        Window w(files);
        QCOMPARE(answerer->seen.size(), 1);
        QCOMPARE(answerer->seen[0].title, QStringLiteral("Ошибка открытия файла"));
        QVERIFY2(answerer->seen[0].text.contains(QStringLiteral("duplicate key name")),
                 qPrintable(answerer->seen[0].text));
        QVERIFY(listEntries(w.list()).isEmpty());

        // A connection added and saved now does not replace the file the tunnel cannot read.
        answerer->queueInput(QStringLiteral("New"));
        w.click("btnAddGroup");
        w.click("btnSave");
        QCOMPARE(answerer->seen.last().title, QStringLiteral("Ошибка сохранения"));
        QCOMPARE(files.profileText(), broken);
    }

    void logViewerFollowsFiltersAndSearches()
    {
        ProfileWorkspace files(threeProfiles);
        Window w(files);
        // A relative log path starts in the tunnels' folder, where they run.
        const QString log = qEnvironmentVariable("XDG_STATE_HOME") + QStringLiteral("/veltrak/logs/a.log");
        writeFile(log, "[t1] (info)\t: accept connections on 127.0.0.1:8081\n"
                       "[t2] (debug)\t: Decrypt 100 bytes\n");
        w.click("btnOpenLogFile");
        auto* viewer = w.window.findChild<LogViewerDialog*>();
        QVERIFY(viewer);
        QCOMPARE(viewer->path(), log);
        auto* text = viewer->findChild<QPlainTextEdit*>();
        QCOMPARE(text->toPlainText().count(QLatin1Char('\n')), 1);

        QFile file(log);
        QVERIFY(file.open(QIODevice::Append));
        file.write("[t3] (error)\t: bridge failed\n  second line of it\n[t4] (info)\t: partial");
        file.close();
        QTRY_VERIFY_WITH_TIMEOUT(text->toPlainText().contains(QStringLiteral("second line of it")), 5000);
        QVERIFY(!text->toPlainText().contains(QStringLiteral("partial"))); // not a whole line yet

        viewer->findChild<QComboBox*>(QStringLiteral("cbLevelFilter"))->setCurrentIndex(0); // errors only
        QCOMPARE(text->toPlainText(), QStringLiteral("[t3] (error)\t: bridge failed\n  second line of it"));
        viewer->findChild<QComboBox*>(QStringLiteral("cbLevelFilter"))->setCurrentIndex(4);
        viewer->findChild<QLineEdit*>(QStringLiteral("leSearch"))->setText(QStringLiteral("DECRYPT"));
        QCOMPARE(text->toPlainText(), QStringLiteral("[t2] (debug)\t: Decrypt 100 bytes"));
        QVERIFY(answerer->seen.isEmpty());
    }

private:
    DialogAnswerer* answerer = nullptr;
};

QTEST_MAIN(ProfileEditorTest)
#include "profileeditor_test.moc"
