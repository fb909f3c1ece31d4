// The key table against what documents a profile: README's key table, the manual page's PROFILE
// FILE section and the profile reader's fuzz dictionary must each name every key of the table and no
// other, with the table's defaults, so that no key is added or dropped in one place only.
#include "profile_keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string read_source(const std::string& relative)
{
    std::ifstream in(std::string(VELTRAK_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::set<std::string> table_names()
{
    std::set<std::string> names;
    for (const auto& row : veltrak::profile::keys)
        names.emplace(row.name);
    return names;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct documented
{
    std::string required; // README: "yes" / "no"
    std::string text;     // what the document says of the key (its row, its entry)
};

// README's table under "Writing a profile": `| key(s) | required | meaning | default |`.
std::map<std::string, documented> readme_keys()
{
    std::map<std::string, documented> keys;
    const std::string readme = read_source("README.md");
    const auto table = readme.find("| key | required | meaning | default |");
    EXPECT_NE(table, std::string::npos) << "README.md has no profile key table";
    if (table == std::string::npos)
        return keys;
    static const std::regex name("`([a-z0-9-]+)`");
    for (const std::string& line : lines_of(readme.substr(table))) {
        if (line.empty() || line[0] != '|')
            break;
        std::vector<std::string> cells;
        std::istringstream row(line.substr(1));
        for (std::string cell; std::getline(row, cell, '|');)
            cells.push_back(cell);
        if (cells.size() < 4 || cells[0].find('`') == std::string::npos)
            continue;
        for (auto m = std::sregex_iterator(cells[0].begin(), cells[0].end(), name); m != std::sregex_iterator(); ++m)
            keys[(*m)[1]] = documented{std::regex_replace(cells[1], std::regex("^ +| +$"), ""), cells[3]};
    }
    return keys;
}

// The manual page's key entries in PROFILE FILE: ".TP", ".B key-name", then its text.
std::map<std::string, documented> man_keys()
{
    std::map<std::string, documented> keys;
    const std::string page = read_source("packaging/man/veltrak.1");
    const auto start = page.find("\n.SH PROFILE FILE\n");
    EXPECT_NE(start, std::string::npos) << "veltrak.1 has no PROFILE FILE section";
    if (start == std::string::npos)
        return keys;
    const auto end = page.find("\n.SH ", start + 1);
    const std::vector<std::string> lines = lines_of(page.substr(start + 1, end - start - 1));
    std::string current;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line == ".TP" && i + 1 < lines.size() && lines[i + 1].rfind(".B ", 0) == 0) {
            current = std::regex_replace(lines[i + 1].substr(3), std::regex(R"(\\-)"), "-");
            keys[current];
            ++i;
        } else if (line.rfind(".PP", 0) == 0 || line.rfind(".TP", 0) == 0) {
            current.clear();
        } else if (!current.empty()) {
            // The words without font macros and escapes: ".IR certs/localhost.crt ." reads "certs/localhost.crt .".
            std::string words = std::regex_replace(line, std::regex(R"(^\.[A-Z]+ )"), "");
            words = std::regex_replace(words, std::regex(R"(\\-)"), "-");
            words = std::regex_replace(words, std::regex(R"(\\f[RBI])"), "");
            keys[current].text += words + "\n";
        }
    }
    return keys;
}

} // namespace

TEST(ProfileKeys, NamesAreUniqueAndRowsConsistent)
{
    EXPECT_EQ(table_names().size(), veltrak::profile::key_count);
    for (const auto& row : veltrak::profile::keys) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_FALSE(row.help.empty());
        EXPECT_FALSE(row.required && !row.default_value.empty()) << "a required key has no default";
        if (row.kind == veltrak::profile::value_kind::number) {
            const long fallback = veltrak::profile::default_number(row);
            EXPECT_LE(row.minimum, fallback);
            EXPECT_LE(fallback, row.maximum);
        }
    }
    EXPECT_EQ(veltrak::profile::find_key("no-such-key"), nullptr);
    EXPECT_THROW(veltrak::profile::key("no-such-key"), std::logic_error);
}

TEST(ProfileKeys, ReadmeTableHoldsEveryKeyWithItsDefault)
{
    const auto readme = readme_keys();
    std::set<std::string> names;
    for (const auto& entry : readme)
        names.insert(entry.first);
    EXPECT_EQ(names, table_names());
    for (const auto& row : veltrak::profile::keys) {
        const auto entry = readme.find(std::string(row.name));
        if (entry == readme.end())
            continue;
        SCOPED_TRACE(std::string(row.name));
        EXPECT_EQ(entry->second.required, row.required ? "yes" : "no");
        if (!row.default_value.empty()) {
            EXPECT_NE(entry->second.text.find("`" + std::string(row.default_value) + "`"), std::string::npos)
                << entry->second.text;
        }
    }
}

TEST(ProfileKeys, ManualPageDescribesEveryKeyWithItsDefault)
{
    const auto page = man_keys();
    std::set<std::string> names;
    for (const auto& entry : page)
        names.insert(entry.first);
    EXPECT_EQ(names, table_names());
    for (const auto& row : veltrak::profile::keys) {
        const auto entry = page.find(std::string(row.name));
        // A default with a placeholder is set in the page's own italics.
        if (entry == page.end() || row.default_value.empty() || row.default_value.find('<') != std::string::npos)
            continue;
        const std::string& text = entry->second.text;
        EXPECT_NE(text.find("Default"), std::string::npos) << row.name << ":\n" << text;
        EXPECT_NE(text.find(std::string(row.default_value)), std::string::npos) << row.name << ":\n" << text;
    }
}

TEST(ProfileKeys, FuzzDictionaryOffersEveryKey)
{
    const std::string dictionary = read_source("fuzz/profile_reader_fuzz.dict");
    for (const auto& row : veltrak::profile::keys)
        EXPECT_NE(dictionary.find("\n\"" + std::string(row.name) + "\"\n"), std::string::npos) << row.name;
}
