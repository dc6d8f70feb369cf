#pragma once

// The history's tables, made or brought up to date when a history is first
// opened. Every version's change is kept, in order; a history at version N
// takes the changes after N. Two desks that start at once both succeed: on
// PostgreSQL the change is made under an advisory lock held by its
// transaction, on SQLite under the write lock BEGIN IMMEDIATE takes, and the
// version is read again inside it.

#include <QSqlDatabase>

namespace history {

inline constexpr int schema_version = 2;

// Throws HistoryError with the database's own words.
void prepare_schema(QSqlDatabase& db);

// The version the history's tables are at; 0 when it has none. Throws
// HistoryError when they are there but cannot be read.
int version_of(QSqlDatabase& db);

}  // namespace history
