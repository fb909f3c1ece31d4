// The main window as the form lays it out: widget tree, layouts, texts, icons, geometry.
#include "dialoganswerer.h"
#include "guitestsupport.h"
#include "mainwindow.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

namespace {

const QString off = QStringLiteral(
    "<html><head/><body><p><span style=\" color:#ff0000;\">Выключено</span></p></body></html>");
const QString on = QStringLiteral(
    "<html><head/><body><p><span style=\" color:#00aa00;\">Включено</span></p></body></html>");

QString html(const QString& text)
{
    return QStringLiteral("<html><head/><body><p>") + text + QStringLiteral("</p></body></html>");
}

// Names of a layout's items in order; a spacer shows as "-" (horizontal) or "|" (vertical).
QStringList itemNames(const QLayout* layout)
{
    QStringList names;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->widget())
            names << item->widget()->objectName();
        else if (item->layout())
            names << item->layout()->objectName();
        else if (QSpacerItem* spacer = item->spacerItem())
            names << (spacer->expandingDirections() == Qt::Horizontal ? QStringLiteral("-") : QStringLiteral("|"));
    }
    return names;
}

QList<int> stretches(const QBoxLayout* layout)
{
    QList<int> result;
    for (int i = 0; i < layout->count(); ++i)
        result << layout->stretch(i);
    return result;
}

} // namespace

class MainWindowFormTest : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // No store and no profile file: the window still opens; its warnings are answered here.
        writeAppStore(QByteArray());
        answerer = new DialogAnswerer(this);
        window = new MainWindow;
    }
    void cleanup()
    {
        delete window;
        delete answerer;
    }

    void layouts_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QList<int>>("stretch");

        auto row = [](const char* name, const char* owner, QStringList items, QList<int> stretch) {
            QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(owner) << items << stretch;
        };
        row("horizontalLayout_7", "horizontalLayoutWidget_6", {"verticalLayout_3", "verticalLayout_4"}, {1, 4});
        row("verticalLayout_3", "horizontalLayout_7", {"lwGroups", "horizontalLayout_6"}, {0, 0});
        row("horizontalLayout_6", "verticalLayout_3", {"btnAddGroup", "btnDeletegroup"}, {0, 0});
        row("verticalLayout_4", "horizontalLayout_7", {"horizontalLayout_10", "verticalLayout", "horizontalLayout_9"},
            {0, 0, 0});
        row("horizontalLayout_10", "verticalLayout_4",
            {"label_10", "lblConnState", "-", "btnStart", "btnRestart", "btnStop"}, {0, 0, 0, 0, 0, 0});
        row("verticalLayout", "verticalLayout_4",
            {"label_3", "horizontalLayout", "horizontalLayout_2", "label_4", "horizontalLayout_3", "verticalLayout_2"},
            {0, 0, 0, 0, 0, 0});
        row("horizontalLayout", "verticalLayout", {"label", "leRemoteHost", "label_2", "leRemotePort"}, {1, 5, 1, 1});
        row("horizontalLayout_2", "verticalLayout", {"label_11", "leCommonName"}, {0, 0});
        row("horizontalLayout_3", "verticalLayout", {"label_5", "leLocalHost", "label_6", "leLocalPort"}, {1, 5, 1, 1});
        row("verticalLayout_2", "verticalLayout", {"|", "label_7", "horizontalLayout_4", "horizontalLayout_5"},
            {0, 0, 0, 0});
        row("horizontalLayout_4", "verticalLayout_2", {"label_8", "leLogFile", "btnChangeLogFile", "btnOpenLogFile"},
            {0, 0, 0, 0});
        row("horizontalLayout_5", "verticalLayout_2", {"label_9", "cbLogLevel", "-"}, {2, 1, 4});
        row("horizontalLayout_9", "verticalLayout_4", {"-", "btnSave"}, {0, 0});
    }

    void layouts()
    {
        QFETCH(QString, layout);
        QFETCH(QString, owner);
        QFETCH(QStringList, items);
        QFETCH(QList<int>, stretch);

        auto* box = window->findChild<QBoxLayout*>(layout);
        QVERIFY2(box, qPrintable(layout));
        QCOMPARE(box->spacing(), 6);
        QCOMPARE(itemNames(box), items);
        QCOMPARE(stretches(box), stretch);
        const QObject* parent = box->parentWidget() && box->parentWidget()->layout() == box
                                    ? static_cast<QObject*>(box->parentWidget())
                                    : box->parent();
        QCOMPARE(parent->objectName(), owner);
    }

    void texts_data()
    {
        QTest::addColumn<QString>("widget");
        QTest::addColumn<QString>("className");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("toolTip");
        QTest::addColumn<QString>("whatsThis");

        auto row = [](const char* name, const char* cls, QString text, QString tip, QString whats) {
            QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(cls) << text << tip << whats;
        };
        const QString addTip = html(QStringLiteral("Добавить новое подключение"));
        const QString deleteTip = html(QStringLiteral("Удалить выбранное подключение"));
        const QString hostTip = html(QStringLiteral("IP или URL (без указания протокола)"));
        const QString listenWhats = html(QStringLiteral("Адрес, на котором будут ожидаться подключения"));
        const QString portWhats = html(QStringLiteral("Порт, на котором будут ожидаться подключения"));
        const QString logTip = html(QStringLiteral("Файл, куда будет сохраняться лог"));
        const QString remotePortTip = html(QStringLiteral("Порт удаленного компьютера"));

        row("lwGroups", "QListWidget", {}, {}, {});
        row("btnAddGroup", "QPushButton", "Добавить", addTip, addTip);
        row("btnDeletegroup", "QPushButton", "Удалить", deleteTip, deleteTip);
        row("label_10", "QLabel", "Состояние: ", html("Состояние программы с заданными настройками"), {});
        row("lblConnState", "QLabel", off, html("Подключение остановлено"), on);
        row("btnStart", "QToolButton", "...", html("Запустить подключение"), {});
        row("btnRestart", "QToolButton", "...", html("Перезапустить подключение"), {});
        row("btnStop", "QToolButton", "...", html("Остановить подключение"), {});
        row("label_3", "QLabel", "Удаленное подключение", {}, {});
        row("label", "QLabel", "Адрес:", hostTip, {});
        row("leRemoteHost", "QLineEdit", {},
            html("IP или URL адрес сервера, к которому будет произведено подключение"),
            html("Адрес удаленного компьютера (IP/URL)"));
        row("label_2", "QLabel", "Порт:", {}, {});
        row("leRemotePort", "QLineEdit", {}, remotePortTip, remotePortTip);
        row("label_11", "QLabel", "Имя сервера:", {}, {});
        row("leCommonName", "QLineEdit", {},
            html("Поле &quot;Common Name&quot; сертификата сервера (соответствует доменному имени сервера). "
                 "Без указания параметра, значение равно строке, указанной в адресе удаленного подключения"),
            {});
        row("label_4", "QLabel", "Локальное подключение", {}, {});
        row("label_5", "QLabel", "Адрес:", hostTip, listenWhats);
        row("leLocalHost", "QLineEdit", {}, html("Адрес, на котором будут ожидаться подключения (IP/URL)"),
            listenWhats);
        row("label_6", "QLabel", "Порт:", portWhats, {});
        row("leLocalPort", "QLineEdit", {}, portWhats, portWhats);
        row("label_7", "QLabel", "Логирование", {}, {});
        row("label_8", "QLabel", "Файл:", {}, {});
        row("leLogFile", "QLineEdit", {}, logTip, logTip);
        row("btnChangeLogFile", "QToolButton", "...", html("Открыть диалог для выбора файла"), {});
        row("btnOpenLogFile", "QToolButton", ".", html("Просмотреть файл"), {});
        row("label_9", "QLabel", "Уровень:", html("Уровень вывода сообщений программы"), {});
        row("cbLogLevel", "QComboBox", "error", {}, {});
        row("btnSave", "QPushButton", "Сохранить", html("Сохранить настройки в файле"), {});
    }

    void texts()
    {
        QFETCH(QString, widget);
        QFETCH(QString, className);
        QFETCH(QString, text);
        QFETCH(QString, toolTip);
        QFETCH(QString, whatsThis);

        auto* w = window->findChild<QWidget*>(widget);
        QVERIFY2(w, qPrintable(widget));
        QCOMPARE(QString::fromLatin1(w->metaObject()->className()), className);
        const char* textProperty = className == QLatin1String("QComboBox") ? "currentText" : "text";
        if (w->metaObject()->indexOfProperty(textProperty) >= 0)
            QCOMPARE(w->property(textProperty).toString(), text);
        QCOMPARE(w->toolTip(), toolTip);
        QCOMPARE(w->whatsThis(), whatsThis);
        QCOMPARE(w->statusTip(), widget == QLatin1String("lblConnState") ? off : QString());
        QVERIFY(w->isEnabled());
        QVERIFY(!w->isHidden());
        if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            QVERIFY(edit->text().isEmpty());
            QVERIFY(!edit->isReadOnly());
            QVERIFY(!edit->validator());
        }
    }

    void frame()
    {
        QCOMPARE(window->objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(window->windowTitle(), QStringLiteral("Veltrak-gui"));
        const Qt::WindowFlags flags = window->windowFlags();
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(flags.testFlag(Qt::MSWindowsFixedSizeDialogHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        QCOMPARE(window->size(), QSize(492, 300));
        QCOMPARE(window->centralWidget()->objectName(), QStringLiteral("centralWidget"));
        QVERIFY(!window->centralWidget()->layout());
        QCOMPARE(window->menuBar()->objectName(), QStringLiteral("menuBar"));
        QVERIFY(window->menuBar()->actions().isEmpty());
        QVERIFY(window->findChildren<QToolBar*>().isEmpty());
        QVERIFY(!window->findChild<QStatusBar*>());

        auto* content = window->findChild<QWidget*>(QStringLiteral("horizontalLayoutWidget_6"));
        QCOMPARE(content->parentWidget(), window->centralWidget());
        QCOMPARE(content->geometry(), QRect(10, 10, 471, 281));
        QCOMPARE(content->layout()->contentsMargins(), QMargins(0, 0, 0, 0));
        // The content keeps its geometry when the window is resized.
        window->resize(700, 500);
        QCOMPARE(content->geometry(), QRect(10, 10, 471, 281));
    }

    void levels()
    {
        auto* levels = window->findChild<QComboBox*>(QStringLiteral("cbLogLevel"));
        QStringList items;
        for (int i = 0; i < levels->count(); ++i)
            items << levels->itemText(i);
        QCOMPARE(items, QStringList({"error", "warning", "info", "debug", "trace"}));
    }

    void icons_data()
    {
        QTest::addColumn<QString>("resource");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("button");
        QTest::newRow("start") << ":/img/images/start.png" << QSize(512, 512) << "btnStart";
        QTest::newRow("restart") << ":/img/images/restart.png" << QSize(256, 256) << "btnRestart";
        QTest::newRow("stop") << ":/img/images/stop.png" << QSize(256, 256) << "btnStop";
        QTest::newRow("error") << ":/img/images/error.png" << QSize(256, 256) << QString();
        QTest::newRow("veltrak") << ":/img/images/veltrak.png" << QSize(512, 512) << QString();
        QTest::newRow("veltrak64") << ":/img/images/veltrak64.png" << QSize(64, 64) << QString();
        QTest::newRow("no icon: choose log") << QString() << QSize() << "btnChangeLogFile";
        QTest::newRow("no icon: open log") << QString() << QSize() << "btnOpenLogFile";
    }

    void icons()
    {
        QFETCH(QString, resource);
        QFETCH(QSize, size);
        QFETCH(QString, button);
        if (!resource.isEmpty())
            QCOMPARE(QImage(resource).size(), size);
        if (button.isEmpty())
            return;
        auto* tool = window->findChild<QToolButton*>(button);
        QCOMPARE(tool->icon().isNull(), resource.isEmpty());
        if (!resource.isEmpty()) {
            // The button shows that picture, not its text.
            const QImage shown = tool->icon().pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
            QCOMPARE(shown, QImage(resource).convertToFormat(QImage::Format_ARGB32_Premultiplied));
        }
    }

private:
    DialogAnswerer* answerer = nullptr;
    MainWindow* window = nullptr;
};

QTEST_MAIN(MainWindowFormTest)
#include "mainwindow_form_test.moc"
