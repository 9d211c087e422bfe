#pragma once

#ifndef ZORVEL_INTERNAL_store
#error "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipTransactionInternal.h is internal to the store"
#endif

// What the relationship transaction's source files share: its log calls and small SQLite helpers.

#include <sqlite3.h>

#include <cstdint>
#include <string_view>

#include "DizEvozidiz/DizEvozidizLogInternal.h"

inline constexpr const char* kDizRelationshipTransactionLogFile =
    "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipTransaction.cpp";
#define DIZ_REL_LOG_ERROR(...) DIZ_LOG_IN(kDizLogFlagError, kDizRelationshipTransactionLogFile, __VA_ARGS__)
#define DIZ_REL_LOG_WARN(...) DIZ_LOG_IN(kDizLogFlagWarning, kDizRelationshipTransactionLogFile, __VA_ARGS__)

namespace diz_detail {

// Names are bound as text that SQLite copies (any length).
inline void bindRelationshipText(sqlite3_stmt* s, int index, std::string_view text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Clears the bindings, resets, and finalizes a one-off statement.
inline void finishRelationshipStatement(sqlite3_stmt* s, bool needsFinalize) {
  if (!s) return;
  sqlite3_clear_bindings(s);
  sqlite3_reset(s);
  if (needsFinalize) sqlite3_finalize(s);
}

}  // namespace diz_detail
