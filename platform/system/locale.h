#pragma once

// The user's language preferences, as the desktop's environment states them.
//
// Source: the locale in force is the first non-empty of LC_ALL, LC_MESSAGES and LANG. When it is
// unset, "C" or "POSIX" (with or without a codeset) the user has stated no language and the list
// is empty. Otherwise the list is LANGUAGE's colon-separated entries (gettext's ordered
// preferences) when that is set and names any language, else the locale alone.
//
// Each entry becomes a language tag: a POSIX name "language[_territory][.codeset][@modifier]"
// gives "language" or "language-territory" (codeset and modifier dropped: "pt_BR.UTF-8" is
// "pt-BR"); an entry already written as a tag stays as it is. Entries that name no language
// (empty, "C", "POSIX") are left out, and so are repeats.
//
// Threads: read from the environment at each call; may be called from any thread, though not
// while another thread calls setenv (a libc rule). useDesktopLocaleWithCNumbers() only at a
// program's start, see there.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The user's preferred languages, most preferred first; empty when none is stated.
std::vector<std::string> preferredLanguages();

// The language tag of one POSIX locale name or tag; empty when it names no language.
std::string languageTagForLocaleName(std::string_view name);

// Makes the desktop's locale the process's (setlocale(LC_ALL, ""), as the toolkit does at its
// start) in every category but LC_NUMERIC, which stays the C locale's: messages, dates, character
// classes and collation follow the desktop, while the C library's printf, strtod and scanf, and
// the libraries built on them, write and read numbers with a decimal point. A program calls it
// once, first thing in main, before any thread runs (setlocale changes the whole process and must
// not run while another thread reads the locale); a GTK program then keeps the toolkit from
// setting the locale again (gtk_disable_setlocale). Numbers shown to the user are not touched:
// they go through the number and date formatters, which take the user's language from
// LC_MESSAGES and the environment.
// False when the C library has no such locale (not installed, or a misspelt name): the process
// then has the C locale in every category.
[[nodiscard]] bool useDesktopLocaleWithCNumbers();

}  // namespace platform
