#pragma once
// Localized lookups of the daemon's own resources. The language tables lie in
// the resource folder as lang/<code>/<table>.plist (default table "Messages").
// forceLanguage() makes every lookup answer in one language.
#include <QString>
#include <optional>

class LocalizedBundle {
public:
    // The language folder of a code in the resource folder; "" when missing.
    static QString languageFolderPath(const QString& code);
    // Attaches the language folder of `code`; a code without one leaves the
    // previous choice in force.
    static void forceLanguage(const QString& code);
    static QString forcedLanguageFolder();

    // The translation of `key` in `table` (null: the default table) of the forced
    // language, else of English; missing: `value` when it is not empty, else `key`.
    static QString localizedStringForKeyvaluetable(const QString& key, const QString& value = QString(),
                                                   const QString& table = QString());

    // The first preferred language of this process, else of the console user's
    // locale settings (~/.config/locale.conf); "en" when neither is known.
    static QString getSystemPrimaryLanguage();
    // The language part of that identifier ("pt-BR" -> "pt"); "en" when none.
    static QString getSystemPrimaryLanguageCode();

    // One table lookup (tables are cached by path and modification time).
    static std::optional<QString> translation(const QString& folder, const QString& table, const QString& key);
};
