/*
 * Gives the relationship transaction's source files error and warning log macros that file every
 * message under the transaction's source unit name, whichever of those files logs it.
 */
#pragma once

#ifndef ZORVEL_INTERNAL_store
#error "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipTransactionInternal.h is internal to the store"
#endif

// What the relationship transaction's source files share: its log calls.

#include "DizEvozidiz/DizEvozidizLogInternal.h"

inline constexpr const char* kDizRelationshipTransactionLogFile =
    "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipTransaction.cpp";
#define DIZ_REL_LOG_ERROR(...) DIZ_LOG_IN(kDizLogFlagError, kDizRelationshipTransactionLogFile, __VA_ARGS__)
#define DIZ_REL_LOG_WARN(...) DIZ_LOG_IN(kDizLogFlagWarning, kDizRelationshipTransactionLogFile, __VA_ARGS__)
