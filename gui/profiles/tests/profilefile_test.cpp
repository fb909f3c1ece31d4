#include "profiles/profilefile.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

namespace pt = boost::property_tree;

class ProfileFileTest : public ::testing::Test
{
protected:
    QString path() const { return dir.filePath(QStringLiteral("veltrak.conf")); }

    void writeFile(const QByteArray& data) const
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(data), data.size());
    }

    // As std::string, so that a failure shows a readable diff.
    std::string readFile() const
    {
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    }

    // The tunnel's lookup: read_ini, then section + "." + key.
    std::string tunnelValue(const QString& section, const QString& key) const
    {
        pt::ptree tree;
        pt::read_ini(path().toStdString(), tree);
        return tree.get<std::string>(section.toStdString() + "." + key.toStdString());
    }

    QTemporaryDir dir;
};

const QByteArray sampleFile = "; Veltrak profiles\n"
                              "top = 1\n"
                              "\n"
                              "# Moscow office\n"
                              "[Moscow]\n"
                              "remote-host = 10.0.0.1\n"
                              "cert-filename = certs/moscow.crt   \n"
                              "; the key stays with the certificate\n"
                              "key-filename=certs/moscow.key\n"
                              "dh-filename=certs/dh.pem\n"
                              "\n"
                              "; Saint Petersburg\n"
                              "[Spb] ; night shift\n"
                              "remote-host=10.0.0.2\n";

struct RoundTripCase
{
    const char* name;     // UTF-8
    const char* value;    // UTF-8, as typed
    const char* expected; // UTF-8, as the tunnel must read it
};

void PrintTo(const RoundTripCase& c, std::ostream* os)
{
    *os << '[' << c.name << "] \"" << c.value << '"';
}

class RoundTripTest : public ProfileFileTest, public ::testing::WithParamInterface<RoundTripCase>
{
};

TEST_P(RoundTripTest, TunnelReadsNameAndValueAsTyped)
{
    const RoundTripCase& c = GetParam();
    const QString name = QString::fromUtf8(c.name);
    const QString value = QString::fromUtf8(c.value);
    writeFile(sampleFile);

    ProfileFile file(path());
    ASSERT_TRUE(file.load());
    ASSERT_TRUE(file.setValue(name, QStringLiteral("log-file"), value));
    ASSERT_TRUE(file.setValue(name, QStringLiteral("remote-host"), value));
    ASSERT_TRUE(file.save());

    EXPECT_EQ(tunnelValue(name, QStringLiteral("log-file")), std::string(c.expected));
    EXPECT_EQ(tunnelValue(name, QStringLiteral("remote-host")), std::string(c.expected));
    ProfileFile reread(path());
    ASSERT_TRUE(reread.load());
    EXPECT_EQ(reread.value(name, QStringLiteral("log-file")), QString::fromUtf8(c.expected));
    EXPECT_TRUE(reread.sections().contains(name));
}

INSTANTIATE_TEST_SUITE_P(
    NamesAndValues, RoundTripTest,
    ::testing::Values(RoundTripCase{"Moscow office", "logs/moscow office.log", "logs/moscow office.log"},
                      RoundTripCase{"Москва", "журнал/москва.log", "журнал/москва.log"},
                      RoundTripCase{"General", "logs/General.log", "logs/General.log"},
                      RoundTripCase{"Windows path", "C:\\Program Files\\veltrak\\logs\\a.log",
                                    "C:\\Program Files\\veltrak\\logs\\a.log"},
                      RoundTripCase{"semicolon", "a;b,c", "a;b,c"},
                      RoundTripCase{"quotes", "\"C:\\logs\\a.log\" 'x'", "\"C:\\logs\\a.log\" 'x'"},
                      RoundTripCase{"equals", "a=b==c", "a=b==c"},
                      RoundTripCase{"comment marks", "; not a comment # either", "; not a comment # either"},
                      RoundTripCase{"empty", "", ""}, RoundTripCase{"padded", " \t padded value \t ", "padded value"},
                      RoundTripCase{"tab", "a\tb", "a\tb"}, RoundTripCase{"no-break space", "end\u00a0", "end\u00a0"},
                      RoundTripCase{"#1", "x", "x"}, RoundTripCase{";2", "x", "x"}, RoundTripCase{"[3", "x", "x"},
                      RoundTripCase{"a=b, c;d 'e'", "x", "x"},
                      RoundTripCase{"Moscow", "replaced in place", "replaced in place"}));

TEST_F(ProfileFileTest, SetValueChangesOnlyTheEntryAndAddsAfterTheLastEntry)
{
    writeFile(sampleFile);
    ProfileFile file(path());
    ASSERT_TRUE(file.load());
    ASSERT_TRUE(file.setValue(QStringLiteral("Moscow"), QStringLiteral("remote-host"), QStringLiteral("vpn.example")));
    ASSERT_TRUE(file.setValue(QStringLiteral("Moscow"), QStringLiteral("cert-filename"), QString()));
    ASSERT_TRUE(file.setValue(QStringLiteral("Moscow"), QStringLiteral("log-level"), QStringLiteral("2")));
    ASSERT_TRUE(file.setValue(QStringLiteral("Spb"), QStringLiteral("cn"), QStringLiteral("spb.example")));
    ASSERT_TRUE(file.save());

    EXPECT_EQ(readFile(), std::string("; Veltrak profiles\n"
                                      "top = 1\n"
                                      "\n"
                                      "# Moscow office\n"
                                      "[Moscow]\n"
                                      "remote-host = vpn.example\n"
                                      "cert-filename =\n"
                                      "; the key stays with the certificate\n"
                                      "key-filename=certs/moscow.key\n"
                                      "dh-filename=certs/dh.pem\n"
                                      "log-level=2\n"
                                      "\n"
                                      "; Saint Petersburg\n"
                                      "[Spb] ; night shift\n"
                                      "remote-host=10.0.0.2\n"
                                      "cn=spb.example\n"));
}

TEST_F(ProfileFileTest, RenameKeepsKeysTheFormDoesNotShow)
{
    writeFile(sampleFile);
    ProfileFile file(path());
    ASSERT_TRUE(file.load());
    ASSERT_TRUE(file.renameSection(QStringLiteral("Moscow"), QStringLiteral("Москва 2")));
    ASSERT_TRUE(file.save());

    QByteArray expected = sampleFile;
    expected.replace("[Moscow]", "[Москва 2]");
    EXPECT_EQ(readFile(), expected.toStdString());
    EXPECT_EQ(tunnelValue(QStringLiteral("Москва 2"), QStringLiteral("cert-filename")), "certs/moscow.crt");
    EXPECT_EQ(tunnelValue(QStringLiteral("Москва 2"), QStringLiteral("key-filename")), "certs/moscow.key");
    EXPECT_EQ(tunnelValue(QStringLiteral("Москва 2"), QStringLiteral("dh-filename")), "certs/dh.pem");
}

TEST_F(ProfileFileTest, RenameToTheSameNameChangesNothing)
{
    writeFile(sampleFile);
    ProfileFile file(path());
    ASSERT_TRUE(file.load());
    EXPECT_TRUE(file.renameSection(QStringLiteral("Spb"), QStringLiteral("Spb")));
    ASSERT_TRUE(file.save());
    EXPECT_EQ(readFile(), sampleFile.toStdString());
}

TEST_F(ProfileFileTest, RemoveSectionKeepsTheNeighbours)
{
    writeFile(sampleFile);
    ProfileFile file(path());
    ASSERT_TRUE(file.load());
    file.removeSection(QStringLiteral("Moscow"));
    file.removeKey(QStringLiteral("Spb"), QStringLiteral("remote-host"));
    ASSERT_TRUE(file.setValue(QStringLiteral("Spb"), QStringLiteral("local-port"), QStringLiteral("8443")));
    ASSERT_TRUE(file.save());

    EXPECT_EQ(readFile(), std::string("; Veltrak profiles\n"
                                      "top = 1\n"
                                      "\n"
                                      "# Moscow office\n"
                                      "; Saint Petersburg\n"
                                      "[Spb] ; night shift\n"
                                      "local-port=8443\n"));
    EXPECT_EQ(file.sections(), QStringList{QStringLiteral("Spb")});
}

TEST_F(ProfileFileTest, AddSectionAppendsAfterABlankLine)
{
    writeFile("[A]\r\nk=1"); // Windows line ends, no line end at the end
    ProfileFile file(path());
    ASSERT_TRUE(file.load());
    ASSERT_TRUE(file.addSection(QStringLiteral("B")));
    ASSERT_TRUE(file.setValue(QStringLiteral("B"), QStringLiteral("k"), QStringLiteral("2")));
    ASSERT_TRUE(file.setValue(QStringLiteral("A"), QStringLiteral("j"), QStringLiteral("3")));
    ASSERT_TRUE(file.save());
    EXPECT_EQ(readFile(), std::string("[A]\r\nk=1\r\nj=3\r\n\r\n[B]\r\nk=2\r\n"));
    EXPECT_EQ(file.sections(), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
}

TEST_F(ProfileFileTest, MissingFileLoadsEmptyAndSaveCreatesIt)
{
    ProfileFile file(path());
    ASSERT_TRUE(file.load());
    EXPECT_TRUE(file.sections().isEmpty());
    ASSERT_TRUE(file.setValue(QStringLiteral("General"), QStringLiteral("remote-host"), QStringLiteral("h")));
    ASSERT_TRUE(file.save());
    EXPECT_EQ(readFile(), std::string("[General]\nremote-host=h\n"));
}

struct NameCase
{
    const char* name; // UTF-8
    bool accepted;
};

void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << '"' << c.name << '"';
}

class SectionNameTest : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(SectionNameTest, AcceptsOnlyNamesTheTunnelCanSelect)
{
    QString reason;
    EXPECT_EQ(ProfileFile::isAcceptableSectionName(QString::fromUtf8(GetParam().name), &reason), GetParam().accepted);
    EXPECT_EQ(reason.isEmpty(), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Names, SectionNameTest,
                         ::testing::Values(NameCase{"Moscow office", true}, NameCase{"Москва", true},
                                           NameCase{"General", true}, NameCase{"#1", true}, NameCase{"a=b", true},
                                           NameCase{"a,b;c", true}, NameCase{"COM10", true}, NameCase{"", false},
                                           NameCase{" a", false}, NameCase{"a ", false}, NameCase{"a\t", false},
                                           NameCase{"a.b", false}, NameCase{"a]b", false}, NameCase{"a\nb", false},
                                           NameCase{"a\rb", false}, NameCase{"a\tb", false}, NameCase{"-d", false},
                                           NameCase{"a/b", false}, NameCase{"..\\a", false}, NameCase{"a:b", false},
                                           NameCase{"a*b", false}, NameCase{"a?b", false}, NameCase{"a\"b", false},
                                           NameCase{"a<b", false}, NameCase{"a>b", false}, NameCase{"a|b", false},
                                           NameCase{"con", false}, NameCase{"LPT1", false}));

TEST_F(ProfileFileTest, RefusedNamesAndValuesLeaveTheFileAlone)
{
    writeFile(sampleFile);
    ProfileFile file(path());
    ASSERT_TRUE(file.load());
    EXPECT_FALSE(file.addSection(QStringLiteral("a.b")));
    EXPECT_FALSE(file.addSection(QStringLiteral("Spb")));
    EXPECT_FALSE(file.renameSection(QStringLiteral("Spb"), QStringLiteral("Moscow")));
    EXPECT_FALSE(file.renameSection(QStringLiteral("Spb"), QString()));
    EXPECT_FALSE(file.renameSection(QStringLiteral("Nowhere"), QStringLiteral("Somewhere")));
    EXPECT_FALSE(file.setValue(QStringLiteral("a]b"), QStringLiteral("k"), QStringLiteral("v")));
    EXPECT_FALSE(file.setValue(QStringLiteral("Spb"), QStringLiteral("k"), QStringLiteral("two\nlines")));
    EXPECT_FALSE(file.setValue(QStringLiteral("Spb"), QStringLiteral("k"), QStringLiteral("value\r")));
    EXPECT_FALSE(file.setValue(QStringLiteral("Spb"), QStringLiteral("a=b"), QStringLiteral("v")));
    EXPECT_FALSE(file.setValue(QStringLiteral("Spb"), QStringLiteral(";k"), QStringLiteral("v")));
    ASSERT_TRUE(file.save());
    EXPECT_EQ(readFile(), sampleFile.toStdString());
}

TEST_F(ProfileFileTest, NameOfAnEntryBeforeTheFirstSectionIsTaken)
{
    writeFile(sampleFile);
    ProfileFile file(path());
    ASSERT_TRUE(file.load());
    QString reason;
    EXPECT_FALSE(file.canAddSection(QStringLiteral("top"), &reason));
    EXPECT_FALSE(reason.isEmpty());

    // What the tunnel would make of it.
    writeFile(sampleFile + "[top]\nk=v\n");
    pt::ptree tree;
    EXPECT_THROW(pt::read_ini(path().toStdString(), tree), pt::ini_parser_error);
}

struct BrokenCase
{
    const char* content;
    const char* message; // the tunnel's message after the path
};

void PrintTo(const BrokenCase& c, std::ostream* os)
{
    *os << c.message;
}

class BrokenFileTest : public ProfileFileTest, public ::testing::WithParamInterface<BrokenCase>
{
};

TEST_P(BrokenFileTest, ReportsTheTunnelsErrorAndIsNotOverwritten)
{
    const QByteArray content(GetParam().content);
    writeFile(content);

    std::string tunnelError;
    try {
        pt::ptree tree;
        pt::read_ini(path().toStdString(), tree);
    } catch (const pt::ini_parser_error& e) {
        tunnelError = e.what();
    }
    ASSERT_EQ(tunnelError, path().toStdString() + GetParam().message);

    ProfileFile file(path());
    QString error;
    EXPECT_FALSE(file.load(&error));
    EXPECT_EQ(error.toStdString(), tunnelError);
    EXPECT_TRUE(file.sections().isEmpty());

    file.setValue(QStringLiteral("A"), QStringLiteral("remote-host"), QStringLiteral("h"));
    QString saveError;
    EXPECT_FALSE(file.save(&saveError));
    EXPECT_FALSE(saveError.isEmpty());
    EXPECT_EQ(readFile(), content.toStdString());
}

INSTANTIATE_TEST_SUITE_P(Syntax, BrokenFileTest,
                         ::testing::Values(BrokenCase{"[A]\nk=1\n\n[A]\nk=2\n", "(4): duplicate section name"},
                                           BrokenCase{"[A]\nk=1\n[B\n", "(3): unmatched '['"},
                                           BrokenCase{"[A]\nk=1\nno equals sign\n",
                                                      "(3): '=' character not found in line"},
                                           BrokenCase{"[A]\n  = v\n", "(2): key expected"},
                                           BrokenCase{"[A]\nk=1\n[B]\nk=1\nk = 2\n", "(5): duplicate key name"},
                                           BrokenCase{"\xEF\xBB\xBF[A]\nk=1\n", "(1): '=' character not found in line"},
                                           BrokenCase{"k=1\n[k]\nx=1\n", "(2): duplicate section name"}));

TEST_F(ProfileFileTest, SaveWithoutLoadIsRefused)
{
    writeFile(sampleFile);
    ProfileFile file(path());
    file.setValue(QStringLiteral("A"), QStringLiteral("k"), QStringLiteral("v"));
    EXPECT_FALSE(file.save());
    EXPECT_EQ(readFile(), sampleFile.toStdString());
}

TEST_F(ProfileFileTest, EmptyPathOrFolderFailsLikeTheTunnel)
{
    QString error;
    EXPECT_FALSE(ProfileFile(QString()).load(&error));
    EXPECT_EQ(error, QStringLiteral("<unspecified file>: cannot open file"));
    EXPECT_FALSE(ProfileFile(dir.path()).load(&error));
    EXPECT_EQ(error, dir.path() + QStringLiteral(": cannot open file"));
}

TEST_F(ProfileFileTest, UnwritableLocationIsReported)
{
    ProfileFile file(dir.filePath(QStringLiteral("missing/folder/veltrak.conf")));
    ASSERT_TRUE(file.load());
    ASSERT_TRUE(file.addSection(QStringLiteral("A")));
    QString error;
    EXPECT_FALSE(file.save(&error));
    EXPECT_FALSE(error.isEmpty());
}

// The reader drops an empty section, so an empty header may be repeated later;
// renaming the real one must not bring the empty one back as a connection.
TEST_F(ProfileFileTest, EmptyHeaderRedefinedLaterIsNotAConnectionOfItsOwn)
{
    writeFile("[A]\n[B]\nx=1\n[A]\ny=2\n");
    ProfileFile file(path());
    ASSERT_TRUE(file.load());
    EXPECT_EQ(file.sections(), (QStringList{QStringLiteral("B"), QStringLiteral("A")}));
    EXPECT_EQ(file.value(QStringLiteral("A"), QStringLiteral("y")), QStringLiteral("2"));

    ASSERT_TRUE(file.renameSection(QStringLiteral("A"), QStringLiteral("C")));
    ASSERT_TRUE(file.save());
    EXPECT_EQ(tunnelValue(QStringLiteral("C"), QStringLiteral("y")), "2");
    ProfileFile reread(path());
    ASSERT_TRUE(reread.load());
    EXPECT_EQ(reread.sections(), (QStringList{QStringLiteral("B"), QStringLiteral("C")}));
}

TEST(ProfileFileValueTest, LineBreaksAreRefusedAndBlanksAtTheEndsNormalised)
{
    EXPECT_TRUE(ProfileFile::isAcceptableValue(QStringLiteral("C:\\a b\\c;d,e=\"f\"")));
    EXPECT_FALSE(ProfileFile::isAcceptableValue(QStringLiteral("a\nb")));
    EXPECT_FALSE(ProfileFile::isAcceptableValue(QStringLiteral("a\r")));
    EXPECT_EQ(ProfileFile::normalizedValue(QStringLiteral(" \ta b\f ")), QStringLiteral("a b"));
    EXPECT_EQ(ProfileFile::normalizedValue(QString::fromUtf8("\u00a0a\u00a0")), QString::fromUtf8("\u00a0a\u00a0"));
}

} // namespace
