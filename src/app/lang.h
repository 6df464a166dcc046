// Every text the window shows, in Arabic and English, and the filling of their placeholders.
#pragma once

#include <QString>
#include <QStringList>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One language: text key to text, keeping the keys in their table order.
class LangTable {
public:
    LangTable(std::initializer_list<std::pair<const char*, const char*>> entries);

    // The language's code in LANG ("ar", "en"): what the system is asked for its own texts in.
    [[nodiscard]] const QString& code() const;

    // Throws std::out_of_range for a key that is not in the table: a typo is a programming error.
    [[nodiscard]] const QString& operator[](std::string_view key) const;
    [[nodiscard]] bool contains(std::string_view key) const;
    [[nodiscard]] const std::vector<std::string>& keys() const { return keys_; }

private:
    std::vector<std::string> keys_;
    std::map<std::string, QString, std::less<>> texts_;
};

// Language code ("ar", "en") to its table.
extern const std::map<QString, LangTable> LANG;

// Replaces "{0}", "{1}", ... in `text` by the values in order; nothing else in the text changes.
[[nodiscard]] QString fill(const QString& text, const QStringList& values);
