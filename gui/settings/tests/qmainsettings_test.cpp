/*
 * Exercises the settings dialog through its real widgets, and the desktop entry text directly. The
 * fixture gives each test its own temporary folder for the store, the program file and the
 * autostart entry, so that nothing outside it is written. Clicking a button runs the slot to its
 * end, including any modal window, so a test has to queue its answers in ModalAnswerer before the
 * click and can check the recorded windows, the files and the dialog's visibility right after it.
 * TearDown() fails a test whose windows did not match what it queued. The program has its own
 * main(), because widgets need a QApplication first.
 */
#include "settings/autostart.h"
#include "settings/qmainsettings.h"

#include "modalanswerer.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

namespace {

// The space is deliberate input for the Exec line, which must keep this path as one argument. The
// file itself need not exist, as the dialog does not check the panel path.
const QString appPath = QStringLiteral("/opt/veltrak gui/veltrak-gui");

// Shared setup for the dialog tests: a folder, a store path with no file behind it yet, an
// existing program file and the answerer for modal windows.
class QMainSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An assertion that fails here ends SetUp() and the test body is skipped, so no path is
        // built on a folder that was not created.
        ASSERT_TRUE(dir.isValid());
        // QStandardPaths takes the generic config location from this variable on XDG systems.
        // Without it, saving with the box checked would write into the autostart folder of whoever
        // runs the tests.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("xdg"))));
        storePath = dir.filePath(QStringLiteral("config.txt"));
        // The file has to exist, or each save would stop at the dialog's first check.
        programPath = createFile(QStringLiteral("bin/veltrak"));
    }

    void TearDown() override
    {
        // An answer left in the queue means the code opened fewer windows than the test described;
        // an entry in the other list means a window came too early, too often or of the wrong
        // kind.
        EXPECT_EQ(answers.pending(), 0) << "an expected window did not open";
        EXPECT_TRUE(answers.unexpected.isEmpty()) << answers.unexpected.join(QLatin1Char(',')).toStdString();
    }

    // Creates the parent folders as needed, writes the content and returns the full path; the data
    // is flushed when the local QFile is destroyed. EXPECT is used because ASSERT works only in
    // functions returning void.
    QString createFile(const QString& relative, const QByteArray& content = QByteArray()) const
    {
        const QString path = dir.filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    // Shown at once, because the tests tell a finished save from a refused one by whether the
    // dialog is still visible.
    std::unique_ptr<QMainSettings> openDialog() const
    {
        auto dialog = std::make_unique<QMainSettings>(storePath, appPath);
        dialog->show();
        return dialog;
    }

    // Finds a widget by the object name given in the dialog's constructor, so renaming one there
    // breaks the tests here. The type must match as well: a name on another kind of widget gives
    // null.
    template <class Widget>
    static Widget* child(const QMainSettings& dialog, const char* name)
    {
        auto* widget = dialog.findChild<Widget*>(QLatin1String(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    static void fill(const QMainSettings& dialog, const QString& program, const QString& config, bool autostart)
    {
        child<QLineEdit>(dialog, "programPathEdit")->setText(program);
        child<QLineEdit>(dialog, "configPathEdit")->setText(config);
        child<QCheckBox>(dialog, "autostartCheckBox")->setChecked(autostart);
    }

    // click() returns only after btn_save_click() has, with its message boxes run in nested event
    // loops where the answerer's timer fires. Expectations queued after this call would come too
    // late.
    static void save(const QMainSettings& dialog) { child<QPushButton>(dialog, "saveButton")->click(); }

    // Reads through a new QSettings object and as text, so a check state shows up as "0" or "2"; a
    // missing key gives an empty string.
    QString storeValue(const QString& key) const
    {
        return QSettings(storePath, QSettings::IniFormat).value(key).toString();
    }

    // Spelled out here rather than taken from Autostart::entryPath(), so that a change of folder
    // or file name there is noticed.
    QString entryPath() const { return dir.filePath(QStringLiteral("xdg/autostart/veltrak-gui.desktop")); }

    QTemporaryDir dir;
    QString storePath;
    QString programPath;
    ModalAnswerer answers;
};

// Describes a row as texts, which lets one comparison cover the kind, order and content of its
// widgets. Edits are named by object name, since their text depends on the store. An item that is
// no layout gives an empty list, which then fails the comparison instead of crashing.
QStringList rowTexts(QLayoutItem* row)
{
    QStringList texts;
    QLayout* layout = row->layout();
    for (int i = 0; layout && i < layout->count(); ++i) {
        QWidget* widget = layout->itemAt(i)->widget();
        if (auto* label = qobject_cast<QLabel*>(widget))
            texts << QStringLiteral("label:") + label->text();
        else if (auto* edit = qobject_cast<QLineEdit*>(widget))
            texts << QStringLiteral("edit:") + edit->objectName();
        else if (auto* button = qobject_cast<QToolButton*>(widget))
            texts << QStringLiteral("tool:") + button->text();
    }
    return texts;
}

TEST_F(QMainSettingsTest, IsAToolWindowWithTheRowsInOrder)
{
    // Constructed without show(): the title, flags, width and layout are all set by the
    // constructor.
    QMainSettings dialog(storePath, appPath);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Настройки программы veltrak-gui"));
    EXPECT_EQ(dialog.windowType(), Qt::Tool);
    EXPECT_EQ(dialog.width(), 600);

    QLayout* layout = dialog.layout();
    ASSERT_NE(qobject_cast<QVBoxLayout*>(layout), nullptr);
    // Two nested rows, the check box and the button. Asserted rather than expected, because
    // itemAt() returns null past the end and the lines below dereference it.
    ASSERT_EQ(layout->count(), 4);
    EXPECT_EQ(rowTexts(layout->itemAt(0)),
              (QStringList{QStringLiteral("label:Путь к программе:"), QStringLiteral("edit:programPathEdit"),
                           QStringLiteral("tool:...")}));
    EXPECT_EQ(rowTexts(layout->itemAt(1)),
              (QStringList{QStringLiteral("label:Путь к настройкам:"), QStringLiteral("edit:configPathEdit"),
                           QStringLiteral("tool:...")}));
    auto* check = qobject_cast<QCheckBox*>(layout->itemAt(2)->widget());
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->text(), QStringLiteral("Запускать при старте системы"));
    auto* button = qobject_cast<QPushButton*>(layout->itemAt(3)->widget());
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("Сохранить"));
}

struct StoreCase
{
    const char* autostartLine; // empty: no such key
    bool checked;
};

// GoogleTest finds this overload through the parameter's namespace and prints the store line for a
// failed case instead of the raw bytes of the struct.
void PrintTo(const StoreCase& c, std::ostream* os)
{
    *os << '"' << c.autostartLine << '"';
}

class StoreReadTest : public QMainSettingsTest, public ::testing::WithParamInterface<StoreCase>
{
};

// Writes the store by hand instead of saving it through the dialog, which pins down the section
// and key names as well as the reading.
TEST_P(StoreReadTest, FieldsShowTheStoreAsStored)
{
    createFile(QStringLiteral("config.txt"),
               QByteArray("[Files]\nprogram=C:/tools/veltrak.exe\nconfig=C:/tools/veltrak.conf\n") +
                   GetParam().autostartLine);
    QMainSettings dialog(storePath, appPath);
    EXPECT_EQ(child<QLineEdit>(dialog, "programPathEdit")->text(), QStringLiteral("C:/tools/veltrak.exe"));
    EXPECT_EQ(child<QLineEdit>(dialog, "configPathEdit")->text(), QStringLiteral("C:/tools/veltrak.conf"));
    EXPECT_EQ(child<QCheckBox>(dialog, "autostartCheckBox")->isChecked(), GetParam().checked);
}

// The numbers are the ones the dialog writes. The empty line stands for a store without the key,
// and "False" shows that the word is understood regardless of case.
INSTANTIATE_TEST_SUITE_P(Autostart, StoreReadTest,
                         ::testing::Values(StoreCase{"autostart=2\n", true}, StoreCase{"autostart=0\n", false},
                                           StoreCase{"", false}, StoreCase{"autostart=False\n", false}));

// Opening the dialog must not create the store either; only a save does.
TEST_F(QMainSettingsTest, MissingStoreGivesEmptyFields)
{
    QMainSettings dialog(storePath, appPath);
    EXPECT_TRUE(child<QLineEdit>(dialog, "programPathEdit")->text().isEmpty());
    EXPECT_TRUE(child<QLineEdit>(dialog, "configPathEdit")->text().isEmpty());
    EXPECT_FALSE(child<QCheckBox>(dialog, "autostartCheckBox")->isChecked());
    EXPECT_FALSE(QFile::exists(storePath));
}

TEST_F(QMainSettingsTest, MissingProgramIsWarnedAndNothingSaved)
{
    auto dialog = openDialog();
    fill(*dialog, QString(), createFile(QStringLiteral("veltrak.conf")), false);
    answers.expectMessage(QMessageBox::Ok);
    save(*dialog);

    ASSERT_EQ(answers.messages.size(), 1);
    EXPECT_EQ(answers.messages[0].icon, QMessageBox::Warning);
    EXPECT_EQ(answers.messages[0].title, QStringLiteral("Не найден файл программы"));
    // The text ends at the line break because the program field, appended after it, is empty.
    EXPECT_EQ(answers.messages[0].text, QStringLiteral("Не найден файл:\n"));
    EXPECT_EQ(answers.messages[0].buttons, QMessageBox::Ok);
    EXPECT_FALSE(QFile::exists(storePath));
    EXPECT_TRUE(dialog->isVisible());
}

TEST_F(QMainSettingsTest, EmptyProfilePathIsWarnedAndNothingSaved)
{
    auto dialog = openDialog();
    // The program is valid here, so the save gets past its first check and stops at the second.
    fill(*dialog, programPath, QString(), false);
    answers.expectMessage(QMessageBox::Ok);
    save(*dialog);

    ASSERT_EQ(answers.messages.size(), 1);
    EXPECT_EQ(answers.messages[0].icon, QMessageBox::Warning);
    EXPECT_EQ(answers.messages[0].title, QStringLiteral("Не найден файл"));
    EXPECT_EQ(answers.messages[0].text, QStringLiteral("Не введен путь к файлу настроек"));
    EXPECT_FALSE(QFile::exists(storePath));
    EXPECT_TRUE(dialog->isVisible());
}

// The parameter is the button clicked in the question whether to create the file.
class MissingProfileTest : public QMainSettingsTest, public ::testing::WithParamInterface<QMessageBox::StandardButton>
{
};

TEST_P(MissingProfileTest, AsksToCreateItAndSavesEitherWay)
{
    const QString profilePath = dir.filePath(QStringLiteral("new folder/veltrak.conf"));
    // Only the folder is made. QFile::open() creates a file but no folders, so without this the
    // "Yes" case could not succeed.
    QDir().mkpath(QFileInfo(profilePath).absolutePath());
    auto dialog = openDialog();
    fill(*dialog, programPath, profilePath, false);
    answers.expectMessage(GetParam());
    // The answers are used up in order: the first goes to the question, this one to the closing
    // confirmation.
    answers.expectMessage(QMessageBox::Ok);
    save(*dialog);

    ASSERT_EQ(answers.messages.size(), 2);
    const ModalAnswerer::Message& question = answers.messages[0];
    EXPECT_EQ(question.icon, QMessageBox::Warning);
    EXPECT_EQ(question.title, QStringLiteral("Не найден файл"));
    EXPECT_EQ(question.text,
              QStringLiteral("Файл ") + profilePath + QStringLiteral(" не найден.\nСоздать файл с таким именем?"));
    EXPECT_EQ(question.buttons, QMessageBox::Yes | QMessageBox::No);
    // With "No" as the default, pressing Enter by habit does not create a file.
    EXPECT_EQ(question.defaultButton, QMessageBox::No);
    const ModalAnswerer::Message& done = answers.messages[1];
    EXPECT_EQ(done.icon, QMessageBox::Information);
    EXPECT_EQ(done.title, QStringLiteral("Сохранение настроек"));
    EXPECT_EQ(done.text, QStringLiteral("Новые настройки применены"));

    // The one difference between the two answers; the stored values checked below are the same for
    // both.
    EXPECT_EQ(QFile::exists(profilePath), GetParam() == QMessageBox::Yes);
    if (GetParam() == QMessageBox::Yes) {
        EXPECT_EQ(QFileInfo(profilePath).size(), 0);
    }
    EXPECT_EQ(storeValue(QStringLiteral("Files/program")), programPath);
    EXPECT_EQ(storeValue(QStringLiteral("Files/config")), profilePath);
    EXPECT_EQ(storeValue(QStringLiteral("Files/autostart")), QStringLiteral("0"));
    EXPECT_FALSE(dialog->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Answers, MissingProfileTest, ::testing::Values(QMessageBox::Yes, QMessageBox::No));

// Three saves of one dialog object: checked, unchecked, and unchecked again with nothing left to
// remove.
TEST_F(QMainSettingsTest, StartAtLogonIsWrittenAndRemoved)
{
    const QString profilePath = createFile(QStringLiteral("veltrak.conf"));
    auto dialog = openDialog();
    fill(*dialog, programPath, profilePath, true);
    answers.expectMessage(QMessageBox::Ok);
    save(*dialog);

    EXPECT_EQ(storeValue(QStringLiteral("Files/autostart")), QStringLiteral("2"));
    QFile entry(entryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    entry.close();
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    // The line breaks on both sides make this match a whole line. The path goes in unchanged apart
    // from its quotes, as a space needs no escape inside them.
    EXPECT_TRUE(text.contains("\nExec=\"/opt/veltrak gui/veltrak-gui\"\n")) << text.toStdString();

    // Shown again, the dialog keeps what was typed; unchecking removes the entry.
    dialog->show();
    EXPECT_EQ(child<QLineEdit>(*dialog, "programPathEdit")->text(), programPath);
    child<QCheckBox>(*dialog, "autostartCheckBox")->setChecked(false);
    answers.expectMessage(QMessageBox::Ok);
    save(*dialog);
    EXPECT_EQ(storeValue(QStringLiteral("Files/autostart")), QStringLiteral("0"));
    EXPECT_FALSE(QFile::exists(entryPath()));

    // Saving unchecked again, with no entry, is no failure.
    dialog->show();
    answers.expectMessage(QMessageBox::Ok);
    save(*dialog);
    // One message per save, so three in all; an additional warning would have raised the count.
    ASSERT_EQ(answers.messages.size(), 3);
    EXPECT_EQ(answers.messages[2].title, QStringLiteral("Сохранение настроек"));
}

TEST_F(QMainSettingsTest, StoreThatCannotBeWrittenIsReported)
{
    // A store path below a regular file can never be created.
    storePath = createFile(QStringLiteral("not a folder")) + QStringLiteral("/config.txt");
    auto dialog = openDialog();
    // The box is checked on purpose: the missing entry at the end then proves that the failed
    // store write returned before Autostart was called.
    fill(*dialog, programPath, createFile(QStringLiteral("veltrak.conf")), true);
    answers.expectMessage(QMessageBox::Ok);
    save(*dialog);

    ASSERT_EQ(answers.messages.size(), 1);
    EXPECT_EQ(answers.messages[0].icon, QMessageBox::Warning);
    EXPECT_EQ(answers.messages[0].title, QStringLiteral("Ошибка сохранения настроек"));
    EXPECT_TRUE(answers.messages[0].text.endsWith(storePath));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(QFile::exists(entryPath()));
}

TEST_F(QMainSettingsTest, StartAtLogonThatCannotBeWrittenIsReported)
{
    // Replaces the folder set in SetUp() with a regular file, so the autostart folder cannot be
    // made below it. The store path does not depend on the variable, which lets the save get as
    // far as the logon start; the next SetUp() sets the variable anew.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(createFile(QStringLiteral("xdg-is-a-file"))));
    auto dialog = openDialog();
    fill(*dialog, programPath, createFile(QStringLiteral("veltrak.conf")), true);
    answers.expectMessage(QMessageBox::Ok);
    save(*dialog);

    ASSERT_EQ(answers.messages.size(), 1);
    EXPECT_EQ(answers.messages[0].title, QStringLiteral("Ошибка сохранения настроек"));
    EXPECT_TRUE(dialog->isVisible());
}

TEST_F(QMainSettingsTest, ProgramDialogStartsInTheFieldsFolderAndTakesTheChoice)
{
    const QString other = createFile(QStringLiteral("bin/veltrak-2"));
    auto dialog = openDialog();
    // The empty profile path does no harm, since choosing a file runs none of the checks of a
    // save.
    fill(*dialog, programPath, QString(), false);
    answers.expectFileDialog(other);
    child<QToolButton>(*dialog, "programPathButton")->click();

    ASSERT_EQ(answers.fileDialogs.size(), 1);
    const ModalAnswerer::FileDialog& asked = answers.fileDialogs[0];
    EXPECT_EQ(asked.caption, QStringLiteral("Выберите исполнимый файл программы veltrak"));
    // The answerer records the folder before it selects the file, so this is the starting folder
    // the dialog was given.
    EXPECT_EQ(asked.directory, QFileInfo(programPath).absolutePath());
    EXPECT_EQ(asked.fileMode, QFileDialog::ExistingFile);
#ifndef Q_OS_WIN
    EXPECT_FALSE(asked.nameFilters.join(QLatin1Char(';')).contains(QLatin1String("*.exe")));
#endif
    EXPECT_EQ(child<QLineEdit>(*dialog, "programPathEdit")->text(), other);
}

TEST_F(QMainSettingsTest, CancelledDialogLeavesTheField)
{
    auto dialog = openDialog();
    // The folder does not exist, so this also covers the fallback to the root folder checked
    // below.
    fill(*dialog, QString(), QStringLiteral("/no/such/folder/veltrak.conf"), false);
    answers.expectFileDialog(QString());
    child<QToolButton>(*dialog, "configPathButton")->click();

    ASSERT_EQ(answers.fileDialogs.size(), 1);
    EXPECT_EQ(answers.fileDialogs[0].caption, QStringLiteral("Выберите файл настроек программы veltrak"));
    EXPECT_EQ(answers.fileDialogs[0].directory, QDir::rootPath());
    EXPECT_EQ(child<QLineEdit>(*dialog, "configPathEdit")->text(), QStringLiteral("/no/such/folder/veltrak.conf"));
}

#ifndef Q_OS_WIN
struct ExecCase
{
    const char* program;
    const char* execLine;
};

void PrintTo(const ExecCase& c, std::ostream* os)
{
    *os << c.program;
}

// Does without the dialog fixture: desktopEntry() only builds text and touches neither files nor
// widgets.
class DesktopEntryTest : public ::testing::TestWithParam<ExecCase>
{
};

// Exec quoting first (\" \` \$ \\, %% for a percent sign), then the string escapes of the entry.
TEST_P(DesktopEntryTest, ExecRunsExactlyTheProgram)
{
    // The literals hold UTF-8 bytes, and the entry is UTF-8 as well, so the Cyrillic path can be
    // compared byte for byte.
    const QByteArray entry = Autostart::desktopEntry(QString::fromUtf8(GetParam().program));
    EXPECT_TRUE(entry.contains(QByteArray("\n") + GetParam().execLine + "\n")) << entry.toStdString();
}

// The last case takes each special character through both layers. A lone backslash is doubled by
// the Exec quoting and doubled again by the entry escapes, giving four on the line and eight in
// the C++ literal. A quote, "$" or backquote ends up behind two backslashes, while "%" just
// becomes "%%", as the second layer leaves it alone.
INSTANTIATE_TEST_SUITE_P(
    Paths, DesktopEntryTest,
    ::testing::Values(ExecCase{"/usr/bin/veltrak-gui", "Exec=\"/usr/bin/veltrak-gui\""},
                      ExecCase{"/opt/Вельтрак 1/veltrak-gui", "Exec=\"/opt/Вельтрак 1/veltrak-gui\""},
                      ExecCase{"/opt/100%/$HOME/\"x\"\\y`z`",
                               "Exec=\"/opt/100%%/\\\\$HOME/\\\\\"x\\\\\"\\\\\\\\y\\\\`z\\\\`\""}));
#endif

} // namespace

int main(int argc, char** argv)
{
    // Never a window on a desktop, also when CTest lists the tests.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The platform plugin is chosen in this constructor, so the variable has to be set before it.
    // A platform named by the caller is kept.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
