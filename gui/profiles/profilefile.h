#ifndef VELTRAK_GUI_PROFILEFILE_H
#define VELTRAK_GUI_PROFILEFILE_H

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

// The tunnel's INI profile file, read and written the way the tunnel reads it
// (Boost.PropertyTree's read_ini), instead of through QSettings, whose INI
// dialect the tunnel cannot read back (percent-encoded and "General" section
// names, doubled backslashes, quoted values).
//
// The file is kept as its lines. Lines that no call changes are written back
// byte for byte, so comments, keys the form does not show (cert-filename,
// key-filename, dh-filename, ...), entries before the first section, the line
// order and the line endings survive every edit. New text is UTF-8 without a
// byte-order mark. Names, keys and values are compared as UTF-8 bytes,
// case-sensitively, as the tunnel compares them.
//
// Reading follows the tunnel's reader line for line: white space (blank, tab,
// CR, LF, VT, FF) at both ends of a line, name, key and value is not part of
// it; ";" or "#" first starts a comment; "[" first starts a section whose
// name ends at the first "]"; anything else is key "=" value. The same lines
// that make the tunnel fail make load() fail, with the same message and line
// number.
//
// Names (isAcceptableSectionName): a connection name is a section name, the
// first component of the tunnel's dotted lookup path, a command-line argument
// after "-s" and the file name of the default log "logs/<name>.log". Refused:
//   - empty, or white space at either end (the reader trims it away);
//   - "." (it splits the lookup path) and "]" (it ends the header);
//   - control characters, line breaks among them;
//   - "-" first (the tunnel's command line may take it for an option);
//   - "/", "\", ":", "*", "?", "\"", "<", ">", "|" and the Windows device names
//     CON, PRN, AUX, NUL, COM1..COM9, LPT1..LPT9 (any case): the default log
//     would land outside "logs/" or could not be created;
//   - names that are taken, also by an entry before the first section (the
//     reader reports those as "duplicate section name"); see canAddSection().
// Accepted, because they read back unchanged: blanks inside, "=", ",", ";",
// quotes other than "\"", "[" ";" "#" first, any letters (Cyrillic etc.),
// "General".
//
// Keys (isAcceptableKey): not empty, no white space at either end, no "=",
// ".", control characters, and not starting with "[", ";" or "#".
//
// Values (isAcceptableValue, normalizedValue): a value with a line break
// (LF or CR) is refused: it cannot be written on one line. White space at
// either end is removed by setValue() (normalised), because the tunnel would
// remove it when reading: what stands in the file is exactly what the tunnel
// uses. Everything else is written raw: backslashes single, quotes kept,
// ";", ",", "=" and "#" inside a value are plain characters.
class ProfileFile
{
public:
    explicit ProfileFile(const QString& path);

    QString path() const { return filePath; }

    // Reads the file. A file that does not exist loads as an empty profile
    // file and returns true (save() then creates it); an empty path, a folder
    // or an unreadable file fail. On failure *error gets the tunnel's message
    // ("<path>(<line>): duplicate key name", "<path>: cannot open file"), the
    // content is emptied and save() is refused until a later load() succeeds.
    bool load(QString* error = nullptr);
    bool isLoaded() const { return loaded; }

    // Section names in file order (entries before the first section are no
    // section).
    QStringList sections() const;
    bool hasSection(const QString& section) const;
    // Keys of a section in file order.
    QStringList keys(const QString& section) const;

    QString value(const QString& section, const QString& key, const QString& defaultValue = QString()) const;
    bool contains(const QString& section, const QString& key) const;

    // Sets a key, replacing the value of an existing entry in place or adding
    // the entry after the section's last entry; a missing section is added at
    // the end of the file. The value is normalised first (see above). Returns
    // false, changing nothing, for a refused key or value, or for a missing
    // section whose name is refused.
    bool setValue(const QString& section, const QString& key, const QString& value);
    void removeKey(const QString& section, const QString& key);

    // Whether addSection(name) or a rename to name would succeed.
    bool canAddSection(const QString& name, QString* reason = nullptr) const;
    // Appends an empty section at the end of the file. Returns false, changing
    // nothing, when canAddSection() refuses the name.
    bool addSection(const QString& section);
    // Rewrites the section's header in place; its entries and comments stay.
    // Renaming to the same name succeeds without a change. Returns false when
    // `from` does not exist or canAddSection() refuses `to`.
    bool renameSection(const QString& from, const QString& to);
    // Removes the header and the lines up to the section's last entry, with
    // the blank lines that follow. Comments after the last entry stay, as they
    // usually describe what comes next.
    void removeSection(const QString& section);

    // Writes the whole file atomically (QSaveFile). Refused when the last
    // load() failed or load() was never called, so a file the tunnel cannot
    // read is never replaced by a partial one.
    bool save(QString* error = nullptr);

    static bool isAcceptableSectionName(const QString& name, QString* reason = nullptr);
    static bool isAcceptableKey(const QString& key, QString* reason = nullptr);
    static bool isAcceptableValue(const QString& value, QString* reason = nullptr);
    // The value as setValue() stores it: white space at both ends removed.
    static QString normalizedValue(const QString& value);

private:
    enum class LineKind { Other, Header, Entry };

    struct Line
    {
        QByteArray text; // without the line end
        QByteArray end;  // "\n", "\r\n" or empty on the last line
        LineKind kind = LineKind::Other;
        QByteArray name;  // section name (Header) or key (Entry)
        QByteArray value; // trimmed value (Entry)
        int section = -1; // index into `blocks`; -1 before the first header
    };

    struct Block
    {
        QByteArray name;
        bool live = true; // false: an empty header the reader drops and a later one redefines
    };

    bool parse(const QByteArray& data, QString* error);
    int findSection(const QByteArray& name) const;
    int headerLine(int section) const;
    int lastEntryLine(int section) const;
    int findEntry(int section, const QByteArray& key) const;
    int appendSection(const QByteArray& name);
    QByteArray lineEnd() const;

    QString filePath;
    QVector<Line> lines;
    QVector<Block> blocks;
    QByteArray newLine;
    bool loaded = false;
};

#endif
